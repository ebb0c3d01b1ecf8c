#pragma once
// ByteStream: one connection, plain TCP or TLS, with blocking I/O. One task may
// read while another writes; close() belongs to the owner.

#include <sys/types.h>

#include <string>

namespace brindlow::net {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Bytes read (> 0), 0 at the orderly end of the stream, -1 on failure with
  // the failure's text in *error when error is not null.
  virtual ssize_t read(void* buf, size_t len, std::string* error = nullptr) = 0;

  // Writes all len bytes; false on failure, with its text in *error.
  // Never raises SIGPIPE.
  virtual bool writeAll(const void* buf, size_t len, std::string* error = nullptr) = 0;

  // Ends the sending side: TCP shutdown of writing, or the TLS close alert.
  virtual void closeWrite() = 0;

  // Makes blocked reads and writes of other tasks return with a failure
  // (shutdown of the socket); the descriptor stays open until close().
  virtual void interrupt() = 0;

  // Closes the stream and its socket. A TLS stream whose handshake completed
  // sends its close alert first, giving that write at most 5 s.
  virtual void close() = 0;

  // The socket descriptor, for poll() and socket options; -1 once closed.
  virtual int fd() const = 0;

  // The peer's address as "host:port" ("[::1]:port" for IPv6).
  virtual std::string remoteAddress() const = 0;
};

}  // namespace brindlow::net
