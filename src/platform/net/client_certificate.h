#pragma once
// A client certificate with its private key, as presented in a TLS client
// handshake, and the source a handshake asks for one.

#include <functional>
#include <memory>
#include <string>

#include "platform/base/error.h"

namespace brindlow::net {

struct ClientCertificate {
  // The PEM texts as loaded.
  std::string chainPem;
  std::string keyPem;
  // Parsed form, opaque to callers (OpenSSL objects owned by the parse);
  // set only by parseClientCertificate.
  std::shared_ptr<const void> parsed;

  // The same certificate: the same chain of certificates (DER bytes) and the
  // same private key, whatever the PEM texts hold besides; the PEM texts
  // themselves when either is not parsed.
  bool sameAs(const ClientCertificate& other) const;
};

// Parses a PEM certificate chain and its private key into a pair the TLS
// client can present. Errors carry the TLS stack's text.
Result<std::shared_ptr<const ClientCertificate>> parseClientCertificate(const std::string& chainPem,
                                                                        const std::string& keyPem);

// Asked during each handshake in which the server requests a client
// certificate. Null result: send none. An error fails the handshake with the
// error's text inside the TLS failure.
using ClientCertSource = std::function<Result<std::shared_ptr<const ClientCertificate>>()>;

}  // namespace brindlow::net
