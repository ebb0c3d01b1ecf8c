#pragma once
// The TLS side of the local endpoint: the endpoint certificate made from two
// PEM texts, and a TLS listener on 127.0.0.1:0 serving it.

#include <memory>
#include <string_view>

#include "platform/base/error.h"
#include "platform/net/listener.h"

namespace brindlow::net {

// The endpoint certificate: chain, private key and parsed leaf.
class KeyPair;

// Parses the certificate text, then the key text; the error's text is the
// message of the first failed check.
Result<std::shared_ptr<const KeyPair>> parseKeyPair(std::string_view certPem, std::string_view keyPem);

// TLS listener on 127.0.0.1:0; accepted connections handshake on first use.
Result<std::unique_ptr<Listener>> listenTls(std::shared_ptr<const KeyPair> keyPair);

}  // namespace brindlow::net
