#pragma once
// The one interface every body is read through: request bodies in the
// server, answer bodies in the clients, and the adapters between them.

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace brindlow::http {

// A request body: chunked bodies come decoded; never more than a declared
// length. read() returns bytes read, 0 at the end, -1 on failure (*error).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual ssize_t read(void* buf, size_t len, std::string* error = nullptr) = 0;
};

}  // namespace brindlow::http
