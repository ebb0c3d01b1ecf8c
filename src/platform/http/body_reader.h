#pragma once
// BodyReader: the one interface every body is read through (request bodies
// in the server, answer bodies in the clients, the adapters between them),
// kept apart from the server's handler types so that the codec and the
// transport need not include the server.

#include <cstddef>

#include "platform/base/error.h"

namespace brindlow::http {

// Chunked bodies come decoded; never more than a declared length. read()
// returns bytes read, 0 at the end, or the failure.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> read(void* buf, size_t len) = 0;
  // Bytes that reads return now, without waiting on the stream: what has
  // come already and is held in a buffer. 0 when a read would wait, or when
  // the reader cannot tell.
  virtual size_t available() { return 0; }
};

}  // namespace brindlow::http
