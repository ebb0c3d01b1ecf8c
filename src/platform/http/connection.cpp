#include "platform/http/connection.h"

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "platform/base/allocator.h"
#include "platform/http/body.h"
#include "platform/http/connection_internal.h"
#include "platform/http/handler_panic.h"
#include "platform/http/response.h"
#include "platform/http/server_body.h"
#include "platform/log/log.h"
#include "platform/net/waker.h"

namespace brindlow::http {

namespace {

// Request body of OPTIONS * that is read and dropped.
constexpr int64_t kMaxOptionsBody = 4 << 10;
// Time for the client to read an answer after the writing side is shut down.
constexpr auto kLingerBeforeClose = std::chrono::milliseconds(500);
// How long a connection waits for its next request before it gives back its
// buffers and stack pages; a busy keep-alive client comes back sooner.
constexpr int kIdleGraceMs = 50;

// True once fd is readable (or has an error or hang-up to report) within
// timeoutMs (negative: no limit); false when the time ran out. A failed poll
// counts as readable: the read that follows reports the socket's failure.
bool readableWithin(int fd, int timeoutMs) {
  int64_t deadlineMs = timeoutMs < 0 ? 0 : net::steadyNowMs() + timeoutMs;
  return net::waitFd(fd, POLLIN, deadlineMs, nullptr) != net::WaitResult::TimedOut;
}

}  // namespace

void Connection::closeConn() {
  if (!conn_) return;
  dropWatch();
  writer_.flush();
  conn_->close();
  conn_.reset();
}

void Connection::closeWriteAndWait() {
  if (!conn_) return;
  dropWatch();
  writer_.flush();
  conn_->closeWrite();
  std::this_thread::sleep_for(kLingerBeforeClose);
  closeConn();
}

// Thousands of keep-alive connections mostly wait for their next request: one
// that stays idle gives back its buffers and the stack pages its last request
// touched, and waits for readability before taking a read buffer again.
void Connection::awaitRequest() {
  // A pipelined request is already here. TLS may hold decrypted bytes that
  // the socket does not show, so its connections read at once.
  if (!reader_.buffered().empty() || conn_->tlsState() != nullptr) return;
  if (readableWithin(conn_->fd(), kIdleGraceMs)) return;
  reader_.releaseIfEmpty();
  writer_.releaseIfEmpty();
  releaseTaskBuffer();
  releaseUnusedStack();
  readableWithin(conn_->fd(), -1);
}

void Connection::serve() {
  remoteAddr_ = conn_->remoteAddress();
  if (auto hs = conn_->handshake(); !hs.ok()) {
    log::plain("http: TLS handshake error from " + remoteAddr_ + ": " + hs.error().what());
    closeConn();
    return;
  }
  for (;;) {
    awaitRequest();
    Request req;
    HeadResult head = readRequestHead(reader_, req, afterPost_);
    switch (head.outcome) {
      case HeadOutcome::Closed:
        closeConn();
        return;
      case HeadOutcome::TooLarge:
        writeRaw(kTooLargeAnswer);
        closeWriteAndWait();
        return;
      case HeadOutcome::Rejected:
        writeRaw(head.answer);
        closeConn();
        return;
      case HeadOutcome::Ok:
        break;
    }
    afterPost_ = req.method == "POST";
    if (!handle(req, head)) return;
  }
}

void Connection::serveOptions(Response& w, Request& r, ServerBody& body) {
  w.header().set("Content-Length", "0");
  if (r.contentLength != 0 && !body.dropUpTo(kMaxOptionsBody)) w.requestTooLarge();
}

bool Connection::handle(Request& req, const HeadResult& head) {
  Cancellation cancel;
  req.remoteAddr = remoteAddr_;
  req.tls = conn_->tlsState();
  req.cancel = &cancel;

  Response resp(*this, req, head.h2Preface, head.body);
  // The body's reader lives here, in the connection's task, not on the heap.
  EmptyReader empty;
  std::optional<LengthReader> length;
  std::optional<ChunkedReader> chunked;
  BodyReader* inner = &empty;
  switch (head.body) {
    case BodyKind::None:
      break;
    case BodyKind::Length:
      inner = &length.emplace(reader_, req.contentLength);
      break;
    case BodyKind::Chunked:
      inner = &chunked.emplace(reader_, &req.trailer);
      break;
  }
  ServerBody body(*this, resp, *inner, length ? &*length : nullptr, head.body);
  req.body = &body;
  resp.setBody(&body);
  beginRequest(&cancel);

  const std::string* expect = req.header.get("Expect");
  if (expect && hasListToken(*expect, "100-continue")) {
    bool atLeast11 = req.protoMajor > 1 || (req.protoMajor == 1 && req.protoMinor >= 1);
    if (atLeast11 && head.body != BodyKind::None) resp.enableContinue();
  } else if (expect && !expect->empty()) {
    resp.header().set("Connection", "close");
    resp.writeHeader(417);
    resp.finish();
    cancel.cancel();
    endRequest();
    closeConn();
    return false;
  }

  if (head.body == BodyKind::None) startWatch();

  bool failed = false;
  try {
    if (req.method == "OPTIONS" && req.target == "*") {
      serveOptions(resp, req, body);
    } else {
      handler_.serve(resp, req);
    }
  } catch (...) {
    failed = true;
    log::plain("http: panic serving " + remoteAddr_ + ": " + currentExceptionText() + "\n" + stackTrace());
  }
  // An abandoned answer is cut short like a failed handler, without a log line.
  if (!failed && resp.aborted()) failed = true;
  cancel.cancel();
  endRequest();

  if (resp.takenOver()) return false;
  if (failed) {
    // What reached the connection's buffer goes out; the response stays cut short.
    closeConn();
    return false;
  }
  resp.finish();
  BodyAfterResponse rest = body.closeAfterResponse(resp.closing(), resp.continueUnsent());
  if (!resp.shouldReuseConnection() || rest != BodyAfterResponse::Clean) {
    if (resp.requestBodyLimitHit() || rest == BodyAfterResponse::GivenUp) closeWriteAndWait();
    else closeConn();
    return false;
  }
  return true;
}

void serveConnection(std::unique_ptr<net::ServerConn> conn, Handler& handler) {
  Connection c(std::move(conn), handler);
  c.serve();
}

}  // namespace brindlow::http
