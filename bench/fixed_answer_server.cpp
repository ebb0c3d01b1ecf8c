// Benchmark-only server: answers every request with the same 1 KiB through
// the program's HTTP server, so the server itself is what gets measured.
// Prints "127.0.0.1:PORT" on standard output once listening.

#include <cstdio>
#include <string>

#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/net/listener.h"

namespace {

class FixedAnswer : public brindlow::http::Handler {
 public:
  FixedAnswer() : body_(1024, 'x') {}
  void serve(brindlow::http::ResponseWriter& w, brindlow::http::Request&) override {
    w.header().set("Content-Type", "text/plain");
    (void)w.write(body_.data(), body_.size());
  }

 private:
  std::string body_;
};

}  // namespace

int main() {
  auto listener = brindlow::net::listenTcp();
  if (!listener.ok()) LOG_FATAL(listener.error());
  std::printf("%s\n", listener.value()->address().c_str());
  std::fflush(stdout);
  FixedAnswer handler;
  LOG_FATAL(brindlow::http::serve(*listener.value(), handler));
}
