// Certificate-authority data: the trusted roots and the start-up check must
// agree on whether the data holds any usable certificate.

#include <cstdlib>
#include <string_view>

#include "platform/net/root_certificates.h"

using namespace brindlow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view pem(reinterpret_cast<const char*>(data), size);
  bool any = !net::rootCertificateDers(pem).empty();
  bool fine = net::checkRootCertificates(pem).ok();
  if (any != fine) std::abort();
  return 0;
}
