// The upgrade path's answer head, read with the raw bytes recorded as the
// relay does; the recording must hold every byte taken from the stream.

#include <cstdlib>

#include "fuzz/fuzz_input.h"
#include "platform/apiproxy/upgrade_exchange.h"

using namespace brindlow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto stream = fuzz::piecewiseStream(data, size);
  http::BufferedReader in(stream);
  std::string raw;
  in.recordInto(&raw);
  auto head = apiproxy::readAnswerHead(in);
  in.recordInto(nullptr);
  if (raw.size() != stream.consumed) std::abort();
  if (head) (void)head->header.values("Upgrade");
  return 0;
}
