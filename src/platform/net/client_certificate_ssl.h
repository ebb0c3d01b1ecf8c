#pragma once
// Private to net/: puts a parsed client certificate on one TLS connection.

#include <openssl/types.h>

#include "platform/net/client_certificate.h"

namespace brindlow::net {

// Sets the certificate, its chain and its private key on ssl; false when
// OpenSSL refuses them or the certificate was not made by
// parseClientCertificate.
bool presentClientCertificate(SSL* ssl, const ClientCertificate& certificate);

}  // namespace brindlow::net
