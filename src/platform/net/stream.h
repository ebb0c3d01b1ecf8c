#pragma once
// ByteStream: one connection, plain TCP or TLS, with blocking I/O. One task may
// read while another writes, and any task may close it meanwhile.

#include <cstddef>
#include <string>

#include "platform/base/error.h"

namespace brindlow::net {

// The text of every call on a stream closed under it (code Closed).
inline constexpr char kClosedText[] = "use of closed network connection";

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Bytes read (> 0), 0 at the orderly end of the stream, or the failure.
  virtual Result<size_t> read(void* buf, size_t len) = 0;

  // Writes all len bytes, or the failure. Never raises SIGPIPE.
  virtual Result<void> writeAll(const void* buf, size_t len) = 0;

  // Ends the sending side: TCP shutdown of writing, or the TLS close alert.
  virtual void closeWrite() = 0;

  // Makes blocked reads and writes of other tasks return with a failure
  // (shutdown of the socket); the descriptor stays open.
  virtual void interrupt() = 0;

  // Closes the stream: a TLS stream whose handshake completed sends its
  // close alert first, giving that write at most 5 s (none while a write is
  // in flight), then the socket is shut down. Safe from any task: reads and
  // writes under way or later fail with "use of closed network connection"
  // (ErrorCode::Closed).
  // The descriptor is released when the stream is destroyed.
  virtual void close() = 0;

  // The socket descriptor, for poll() and socket options; -1 once closed.
  virtual int fd() const = 0;

  // The peer's address as "host:port" ("[::1]:port" for IPv6).
  virtual std::string remoteAddress() const = 0;
};

}  // namespace brindlow::net
