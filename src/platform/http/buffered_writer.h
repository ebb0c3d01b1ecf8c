#pragma once
// A write buffer in front of one ByteStream. The first failed write is kept;
// every later write fails at once with the same text.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/stream.h"

namespace brindlow::http {

class BufferedWriter {
 public:
  explicit BufferedWriter(net::ByteStream& stream, size_t bufferSize = 4096);

  // Buffers the bytes, sending when the buffer fills; writes larger than the
  // buffer go out directly. False once a write to the stream has failed.
  bool write(const void* data, size_t len);
  bool write(std::string_view s) { return write(s.data(), s.size()); }

  // Sends everything buffered.
  bool flush();

  // Drops what is buffered without sending it.
  void reset() { used_ = 0; }
  // Gives the buffer back when it holds no bytes; the next write that
  // buffers takes a new one. For a connection waiting between messages.
  void releaseIfEmpty() {
    if (used_ == 0) buf_.reset();
  }

  size_t buffered() const { return used_; }
  bool failed() const { return error_.has_value(); }
  // The failure that stopped the writer; only once failed().
  const Error& error() const { return *error_; }

  net::ByteStream& stream() { return stream_; }

 private:
  bool send(const void* data, size_t len);

  net::ByteStream& stream_;
  std::unique_ptr<char[]> buf_;  // taken when bytes are first buffered
  size_t size_;
  size_t used_ = 0;
  std::optional<Error> error_;
};

}  // namespace brindlow::http
