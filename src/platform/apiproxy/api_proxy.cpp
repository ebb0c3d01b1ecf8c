// Stand-in until the forwarding proxy lands: every request gets 502.
#include "platform/apiproxy/api_proxy.h"

namespace brindlow::apiproxy {

namespace {

class StandInHandler : public http::Handler {
 public:
  void serve(http::ResponseWriter& w, http::Request&) override {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(502);
    static const char kBody[] = "not implemented\n";
    w.write(kBody, sizeof kBody - 1);
  }
};

class StandInServer : public ApiProxyServer {
 public:
  http::Handler& handler() override { return handler_; }

 private:
  StandInHandler handler_;
};

}  // namespace

std::unique_ptr<ApiProxyServer> newProxyServer(const ProxyServerOptions&) {
  return std::make_unique<StandInServer>();
}

}  // namespace brindlow::apiproxy
