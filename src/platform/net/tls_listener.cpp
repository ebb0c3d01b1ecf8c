// The TLS listener: the TCP listener underneath, each accepted socket wrapped
// as a TLS server connection whose handshake waits for the connection's task.

#include "platform/net/tls_listener.h"

#include "platform/net/tcp_listener.h"
#include "platform/net/tls_server_conn.h"
#include "platform/net/tls_server_context.h"

namespace brindlow::net {

namespace {

class TlsListener : public Listener {
 public:
  TlsListener(std::unique_ptr<TcpListener> tcp, std::shared_ptr<const TlsServerContext> context)
      : tcp_(std::move(tcp)), context_(std::move(context)) {}

  Result<std::unique_ptr<ServerConn>> accept() override {
    auto fd = tcp_->acceptSocket();
    if (!fd.ok()) return fd.error();
    return makeTlsServerConn(fd.value(), context_);
  }

  std::string address() const override { return tcp_->address(); }
  void close() override { tcp_->close(); }

 private:
  std::unique_ptr<TcpListener> tcp_;
  std::shared_ptr<const TlsServerContext> context_;
};

}  // namespace

Result<std::unique_ptr<Listener>> listenTls(std::shared_ptr<const KeyPair> keyPair) {
  // The settings are made before the socket, so a failure leaves nothing bound.
  auto context = TlsServerContext::create(std::move(keyPair));
  if (!context.ok()) return context.error();
  auto tcp = TcpListener::open();
  if (!tcp.ok()) return tcp.error();
  return std::unique_ptr<Listener>(std::make_unique<TlsListener>(std::move(tcp.value()), context.value()));
}

}  // namespace brindlow::net
