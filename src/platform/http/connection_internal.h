#pragma once
// Private to http/: one connection of the server, served to its end in its
// own task. The response writer and the request body reach the socket, the
// client watch and the request's cancellation through it.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/cancellation.h"
#include "platform/http/buffered_reader.h"
#include "platform/http/buffered_writer.h"
#include "platform/http/client_watcher.h"
#include "platform/http/handler.h"
#include "platform/http/request_reader.h"
#include "platform/net/listener.h"

namespace brindlow::http {

class Response;
class ServerBody;

class Connection {
 public:
  Connection(std::unique_ptr<net::ServerConn> conn, Handler& handler)
      : conn_(std::move(conn)), handler_(handler), reader_(*conn_), writer_(*conn_) {}

  void serve();

  BufferedReader& reader() { return reader_; }
  BufferedWriter& writer() { return writer_; }


  // A failed read or write cancels the request in progress: noted where
  // it happens, fired by fireFailure() once no lock of the server is held.
  void noteFailure() { failurePending_.store(true); }
  void fireFailure() {
    if (!failurePending_.exchange(false)) return;
    if (Cancellation* c = cancel_.load()) c->cancel();
  }

  // The client watch runs from the end of the request body to the end of
  // the handler.
  void startWatch() {
    std::lock_guard lock(watchMu_);
    Cancellation* cancel = cancel_.load();
    if (watchDone_ || !conn_ || !cancel) return;
    if (!watch_) watch_ = std::make_unique<ClientWatch>(conn_->fd(), conn_->tlsState() != nullptr);
    watch_->start([cancel] { cancel->cancel(); });
  }
  void stopWatch() {
    ClientWatch* watch;
    {
      std::lock_guard lock(watchMu_);
      watchDone_ = true;
      watch = watch_.get();
    }
    // Not under watchMu_: a firing watch runs cancellation callbacks, and
    // they may use the response.
    if (watch) watch->stop();
  }
  // Before the socket closes or changes hands: the watch must never see
  // a descriptor number that has been reused.
  void dropWatch() {
    std::lock_guard lock(watchMu_);
    watchDone_ = true;
    watch_.reset();
  }

  std::unique_ptr<net::ServerConn> release() {
    dropWatch();
    return std::move(conn_);
  }

 private:
  // Handles one request whose head has been read; false when the
  // connection is done with (closed or taken over). Never inlined into
  // serve(): its frame (response, body, cancellation) would then stay below
  // the wait of every idle connection.
  __attribute__((noinline)) bool handle(Request& req, const HeadResult& head);
  void serveOptions(Response& w, Request& r, ServerBody& body);
  void beginRequest(Cancellation* cancel) {
    std::lock_guard lock(watchMu_);
    cancel_.store(cancel);
    failurePending_.store(false);
    watchDone_ = false;
  }
  void endRequest() {
    stopWatch();
    cancel_.store(nullptr);
  }
  // Fixed answers before the connection closes: a failed write changes nothing.
  void writeRaw(std::string_view bytes) { (void)conn_->writeAll(bytes.data(), bytes.size()); }
  void awaitRequest();
  void closeWriteAndWait();
  void closeConn();

  std::unique_ptr<net::ServerConn> conn_;
  Handler& handler_;
  BufferedReader reader_;
  BufferedWriter writer_;
  std::string remoteAddr_;
  bool afterPost_ = false;
  std::atomic<Cancellation*> cancel_{nullptr};
  std::atomic<bool> failurePending_{false};
  std::mutex watchMu_;
  std::unique_ptr<ClientWatch> watch_;
  bool watchDone_ = false;
};

}  // namespace brindlow::http
