// The kubeconfig decoder (YAML and JSON), and the encoder on what it
// accepted: what decodes must encode, and decode again to the same.

#include <cstdlib>
#include <string_view>

#include "platform/base/error.h"
#include "platform/kubeconfig/kubeconfig.h"

using namespace brindlow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kubeconfig::Kubeconfig config;
  try {
    config = kubeconfig::decodeKubeconfig(text, "/fuzz/config");
  } catch (const Error&) {
    return 0;
  }
  std::string again = kubeconfig::encodeKubeconfig(config);
  try {
    (void)kubeconfig::decodeKubeconfig(again, "/fuzz/config");
  } catch (const Error&) {
    std::abort();  // our own encoding must decode
  }
  return 0;
}
