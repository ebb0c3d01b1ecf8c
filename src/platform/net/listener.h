#pragma once
// The loopback listener: plain TCP, or TLS whose accepted connections run
// their handshake later, in the connection's own task.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/net/stream.h"

namespace brindlow::net {

// What a completed TLS handshake agreed on.
struct TlsState {
  uint16_t version = 0;      // 0x0303 or 0x0304
  uint16_t cipherSuite = 0;  // IANA code
  std::string serverName;    // SNI the client asked for, may be empty
};

// A connection accepted by a Listener.
class ServerConn : public ByteStream {
 public:
  // Runs the TLS handshake (a plain connection has none and succeeds at once).
  // On failure the connection is unusable and the error's text is the reason
  // for the "http: TLS handshake error" line.
  virtual Result<void> handshake() = 0;

  // The handshake's outcome; null for plain connections or before handshake().
  virtual const TlsState* tlsState() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;

  // Waits for the next connection. Fails once the listener is closed; the
  // error's sysErrno tells temporary failures (EMFILE, EINTR...) apart.
  virtual Result<std::unique_ptr<ServerConn>> accept() = 0;

  // "127.0.0.1:PORT".
  virtual std::string address() const = 0;

  // Closes the socket; a waiting accept() returns with an error. Safe from
  // any task, more than once.
  virtual void close() = 0;
};

// Plain TCP listener on 127.0.0.1:0, or the error
// "listen tcp 127.0.0.1:0: <syscall>: <description>".
Result<std::unique_ptr<Listener>> listenTcp();

}  // namespace brindlow::net
