// Stand-in until the full HTTP/1.x server lands: answers every connection's
// first request with 502 and closes.
#include "platform/http/server.h"

#include <cstring>
#include <thread>

#include "platform/log/log.h"

namespace brindlow::http {

Error serve(net::Listener& listener, Handler&) {
  for (;;) {
    auto conn = listener.accept();
    if (!conn.ok()) return conn.error();
    std::thread([c = std::move(conn.value())]() mutable {
      if (auto hs = c->handshake(); !hs.ok()) {
        log::plain("http: TLS handshake error from " + c->remoteAddress() + ": " + hs.error().what());
        c->close();
        return;
      }
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 1 << 20) {
        ssize_t n = c->read(buf, sizeof buf);
        if (n <= 0) return;
        head.append(buf, static_cast<size_t>(n));
      }
      static const char kAnswer[] =
          "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Connection: close\r\nContent-Length: 16\r\n\r\nnot implemented\n";
      c->writeAll(kAnswer, std::strlen(kAnswer));
      c->close();
    }).detach();
  }
}

}  // namespace brindlow::http
