#pragma once
// Helpers shared by the fuzz targets: the input as a stream handed out in
// pieces, so that parsers meet every split of their input across reads.

#include <cstddef>
#include <cstdint>
#include <string>

#include "unit/http/memory_stream.h"

namespace brindlow::fuzz {

// The first byte chooses the piece size (1 to 256), the rest is the stream.
inline http::testing::MemoryStream piecewiseStream(const uint8_t* data, size_t size) {
  if (size == 0) return http::testing::MemoryStream(std::string());
  size_t piece = static_cast<size_t>(data[0]) + 1;
  return http::testing::MemoryStream::split(std::string(reinterpret_cast<const char*>(data + 1), size - 1), piece);
}

// Reads a body to its end or first failure, at most limit bytes.
template <typename Reader>
void drain(Reader& body, size_t limit = 1 << 20) {
  char buf[512];
  size_t total = 0;
  while (total < limit) {
    auto n = body.read(buf, sizeof buf);
    if (!n || *n == 0) return;
    total += *n;
  }
}

}  // namespace brindlow::fuzz
