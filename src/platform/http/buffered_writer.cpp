/*
 * Gathers small writes in a buffer and sends it through writeAll when it fills or on flush. The
 * first failed send is stored and fails all later writes.
 */
#include "platform/http/buffered_writer.h"

#include <cstring>

namespace brindlow::http {

BufferedWriter::BufferedWriter(net::ByteStream& stream, size_t bufferSize)
    : stream_(stream), size_(bufferSize) {}

bool BufferedWriter::send(const void* data, size_t len) {
  if (error_) return false;
  if (len == 0) return true;
  auto written = stream_.writeAll(data, len);
  if (!written) {
    error_ = written.error();
    return false;
  }
  return true;
}

bool BufferedWriter::write(const void* data, size_t len) {
  if (error_) return false;
  const char* p = static_cast<const char*>(data);
  if (used_ == 0 && len >= size_) return send(p, len);
  if (!buf_) buf_.reset(new char[size_]);
  if (used_ + len <= size_) {
    std::memcpy(buf_.get() + used_, p, len);
    used_ += len;
    return true;
  }
  // Top up the buffer, send it, then either buffer the rest or send it whole.
  size_t room = size_ - used_;
  std::memcpy(buf_.get() + used_, p, room);
  used_ = size_;
  p += room;
  len -= room;
  // With size 4096, 4000 used and len 5000, 96 bytes top up the buffer and 4096 are sent. The 4904
  // left are sent directly.
  if (!flush()) return false;
  if (len >= size_) return send(p, len);
  std::memcpy(buf_.get(), p, len);
  used_ = len;
  return true;
}

bool BufferedWriter::flush() {
  if (error_) return false;
  size_t n = used_;
  // used_ is cleared first, so nothing sent is buffered again. With nothing buffered, send returns
  // before touching the stream or buf_.
  used_ = 0;
  return send(buf_.get(), n);
}

}  // namespace brindlow::http
