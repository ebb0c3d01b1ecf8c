// Stand-in until the TLS endpoint lands.
#include "platform/net/tls_listener.h"

namespace brindlow::net {

class KeyPair {};

Result<std::shared_ptr<const KeyPair>> parseKeyPair(std::string_view, std::string_view) {
  return Error("tls: the TLS endpoint is not available yet");
}

Result<std::unique_ptr<Listener>> listenTls(std::shared_ptr<const KeyPair>) {
  return Error("tls: the TLS endpoint is not available yet");
}

}  // namespace brindlow::net
