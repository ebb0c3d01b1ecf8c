#pragma once
// Private to net/: the texts of failed client handshakes and TLS calls, in
// the form peers and tests know.

#include <openssl/types.h>

#include <string>

namespace brindlow::net {

// "tls: failed to verify certificate: x509: ..." for verification result
// code; leaf (may be null) names the server certificate's names when the
// name check failed.
std::string verifyFailureText(X509* leaf, long code, const std::string& serverName);

// The text of the first error on OpenSSL's queue ("remote error: tls: ..."
// for an alert from the peer, else "tls: ..."), fallback when it is empty.
// Clears the queue.
std::string sslQueueText(const char* fallback);

}  // namespace brindlow::net
