// The PEM key-pair parse: the input is cut in two at its first NUL byte,
// certificate text first, key text second.

#include <string_view>

#include "platform/net/key_pair.h"
#include "platform/net/tls_listener.h"

using namespace brindlow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t cut = all.find('\0');
  std::string_view cert = all.substr(0, cut);
  std::string_view key = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
  auto pair = net::parseKeyPair(cert, key);
  if (pair) (void)(*pair)->chainDer().size();
  return 0;
}
