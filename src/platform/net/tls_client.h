#pragma once
// TLS client connections toward the API server and proxies.

#include <memory>
#include <string>
#include <vector>

#include "platform/base/cancellation.h"
#include "platform/base/error.h"
#include "platform/net/client_certificate.h"
#include "platform/net/stream.h"

namespace brindlow::net {

struct TlsClientConfig {
  std::string serverName;          // name to verify and send as SNI
  std::string caPem;               // the only roots trusted; empty: the system roots
  bool insecureSkipVerify = false;
  std::vector<std::string> alpn;   // e.g. {"h2", "http/1.1"}
  // Asked during each handshake in which the server requests a client
  // certificate (OpenSSL's certificate callback); null, or a null answer:
  // none is sent. Its error fails the handshake with the error's text.
  ClientCertSource clientCert;
};

struct TlsClientResult {
  std::unique_ptr<ByteStream> stream;
  std::string alpn;  // protocol the server selected, "" when none
};

// Runs the client handshake over an open stream (TCP, or a proxy tunnel, or
// a TLS stream made here: TLS inside TLS) at most timeoutMs long (0: no
// limit); the stream is consumed either way. TLS 1.2 at least. Errors read
// "tls: failed to verify certificate: x509: ...", "remote error: tls: ...",
// "net/http: TLS handshake timeout", "tls: handshake failed: ...", or the
// client-certificate source's own error text.
//
// The returned stream may be closed from another task while others read or
// write it: they fail with "... use of closed network connection".
Result<TlsClientResult> tlsClientHandshake(std::unique_ptr<ByteStream> raw, const TlsClientConfig& config,
                                           int timeoutMs, Cancellation* cancel = nullptr);

}  // namespace brindlow::net
