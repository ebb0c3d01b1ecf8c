// A credential plugin's standard output, checked against each API version
// an entry may name.

#include <string_view>

#include "platform/auth/exec_credential.h"

using namespace brindlow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view out(reinterpret_cast<const char*>(data), size);
  for (const char* version : {"client.authentication.k8s.io/v1", "client.authentication.k8s.io/v1beta1"}) {
    (void)auth::decodeExecCredential(out, version);
  }
  (void)auth::parseRfc3339(out);
  return 0;
}
