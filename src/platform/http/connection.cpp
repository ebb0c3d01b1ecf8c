#include "platform/http/connection.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/base/allocator.h"
#include "platform/base/quote.h"
#include "platform/http/body.h"
#include "platform/http/buffered_reader.h"
#include "platform/http/buffered_writer.h"
#include "platform/http/client_watcher.h"
#include "platform/http/message_head.h"
#include "platform/http/request_reader.h"
#include "platform/http/response_head.h"
#include "platform/log/log.h"

namespace brindlow::http {

namespace {

// Bytes held ahead of the framing: a response that fits and is not flushed
// goes out with Content-Length.
constexpr size_t kResponseBufferSize = 2048;
// Unread request body the server reads and drops to keep a connection.
constexpr int64_t kMaxPostHandlerRead = 256 << 10;
// Request body of OPTIONS * that is read and dropped.
constexpr int64_t kMaxOptionsBody = 4 << 10;
// Time for the client to read an answer after the writing side is shut down.
constexpr auto kLingerBeforeClose = std::chrono::milliseconds(500);
// Longest trace in a panic line.
constexpr size_t kMaxTrace = 64 << 10;
// How long a connection waits for its next request before it gives back its
// buffers and stack pages; a busy keep-alive client comes back sooner.
constexpr int kIdleGraceMs = 50;

// True once fd is readable (or has an error or hang-up to report) within
// timeoutMs (negative: no limit); false when the time ran out.
bool readableWithin(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int rc = poll(&p, 1, timeoutMs);
    if (rc >= 0) return rc > 0;
    // The read that follows reports a failure of the socket itself.
    if (errno != EINTR) return true;
  }
}

// "function (object:+0xoffset)" for a code address: names the handler code
// that misused the response writer.
std::string describeCaller(void* address) {
  Dl_info info{};
  std::string function = "?";
  std::string object = "?";
  uintptr_t offset = 0;
  if (address && dladdr(address, &info) != 0) {
    if (info.dli_sname) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      function = status == 0 && demangled ? demangled : info.dli_sname;
      std::free(demangled);
    }
    if (info.dli_fname) {
      object = info.dli_fname;
      if (size_t slash = object.rfind('/'); slash != std::string::npos) object = object.substr(slash + 1);
    }
    offset = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase);
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "+0x%zx", static_cast<size_t>(offset));
  return function + " (" + object + ":" + buf + ")";
}

// The stack of this task, one frame per line, at most kMaxTrace bytes.
std::string stackTrace() {
  void* frames[128];
  int n = backtrace(frames, 128);
  std::string out;
  char** symbols = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    std::string line = symbols ? symbols[i] : "?";
    if (out.size() + line.size() + 1 > kMaxTrace) break;
    out += line;
    out += '\n';
  }
  std::free(symbols);
  return out;
}

// The text of the exception being handled.
std::string currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "unknown exception";
    int status = 0;
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string text = status == 0 && demangled ? demangled : type->name();
    std::free(demangled);
    return text;
  }
}

class Connection;
class Response;

// How the rest of a request body ended up after the response.
enum class BodyAfterResponse {
  Clean,    // read to its end: the connection may be used again
  Skipped,  // not looked at: the connection closes anyway
  GivenUp,  // data left: close after shutting down the writing side
  Failed,   // reading it failed: close
};

// The request body as the handler reads it: sends the automatic
// "100 Continue" on the first read, notices the end (the client watch starts
// then) and failures (the request is cancelled then).
class ServerBody : public BodyReader {
 public:
  // inner: the body's reader, kept by the caller for the request's lifetime.
  ServerBody(Connection& conn, Response& response, BodyReader& inner, LengthReader* length, BodyKind kind)
      : conn_(conn), response_(response), inner_(&inner), length_(length), kind_(kind),
        sawEnd_(kind == BodyKind::None) {}

  Result<size_t> read(void* buf, size_t len) override;

  // At head time: a rest below 256 KiB is read and dropped.
  BodyRest drainBeforeHead();
  // After the response: looks for the end within 256 KiB, unless the
  // connection closes anyway.
  BodyAfterResponse closeAfterResponse(bool closing, bool continueUnsent);
  // Reads (as the handler would) and drops up to limit bytes; false when
  // more than limit bytes came.
  bool dropUpTo(int64_t limit);

  bool sawEnd() {
    std::lock_guard lock(mu_);
    return sawEnd_;
  }

 private:
  Result<size_t> readLocked(void* buf, size_t len);
  // Done when the end came within limit bytes, TooBig when it did not.
  BodyRest dropLocked(int64_t limit);
  void markEnd();

  Connection& conn_;
  Response& response_;
  BodyReader* inner_;
  LengthReader* length_;
  BodyKind kind_;
  std::mutex mu_;
  bool sawEnd_;
  std::optional<Error> error_;  // the read failure, repeated to later reads
};

class Response : public ResponseWriter {
  // The response lock. A failure noted under it cancels the request only
  // once the lock is released, so cancellation callbacks may use the writer.
  class Locked {
   public:
    explicit Locked(Response& r) : r_(r), lock_(r.mu_) {}
    ~Locked();

   private:
    Response& r_;
    std::unique_lock<std::mutex> lock_;
  };

 public:
  Response(Connection& conn, const Request& req, bool h2Preface, BodyKind body);

  Header& header() override { return handlerHeader_; }
  Header& trailer() override { return trailer_; }
  void writeHeader(int status) override;
  Result<void> write(const void* data, size_t len) override;
  void flush() override;
  void abort() override;
  std::unique_ptr<TakenOver> takeOver() override;

  // Server side.
  void setBody(ServerBody* body) { body_ = body; }
  void enableContinue() {
    Locked lock(*this);
    expectContinue_ = true;
    canWriteContinue_ = true;
  }
  // The automatic "100 Continue", sent by the body's first read.
  void maybeWriteContinue();
  // The request body went over a limit of the server: close after this.
  void requestTooLarge();
  // Completes the response after the handler returned.
  void finish();
  bool shouldReuseConnection();
  bool requestBodyLimitHit() const { return requestBodyLimitHit_; }
  bool continueUnsent() const { return expectContinue_ && !wroteContinue_; }
  bool takenOver() const { return takenOver_; }
  bool aborted() {
    Locked lock(*this);
    return aborted_;
  }
  bool closing() {
    Locked lock(*this);
    return closeAfterReply_;
  }

 private:
  void writeHeaderLocked(int status, void* caller);
  void bufferWrite(const char* p, size_t len);
  void flushBuffer();
  void chunkWrite(const char* p, size_t len);
  void sendHead(std::string_view firstBytes);
  void closeBody();
  void sendOrNote(std::string_view bytes);

  Connection& conn_;
  std::string method_;
  RequestFacts facts_;
  BodyKind bodyKind_;
  std::mutex mu_;  // status, body bytes, flushes and "100 Continue" go out under it

  Header handlerHeader_;
  Header trailer_;
  Header sentHeader_;  // the fields as of the final status
  int status_ = 0;
  bool wroteHeader_ = false;
  bool headSent_ = false;
  bool chunking_ = false;
  bool handlerDone_ = false;
  bool takenOver_ = false;
  bool aborted_ = false;  // abort(): the connection is cut once the handler returns
  bool closeAfterReply_ = false;
  bool requestBodyLimitHit_ = false;
  bool expectContinue_ = false;
  std::atomic<bool> canWriteContinue_{false};
  bool wroteContinue_ = false;
  int64_t contentLength_ = -1;
  int64_t written_ = 0;
  // Body bytes held ahead of the framing; in the connection task's stack.
  char buffer_[kResponseBufferSize];
  size_t buffered_ = 0;
  ServerBody* body_ = nullptr;
};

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

// --- ServerBody ---

Result<size_t> ServerBody::read(void* buf, size_t len) {
  {
    std::lock_guard lock(mu_);
    if (sawEnd_) return size_t{0};
  }
  // Not under mu_: the response lock comes first when the head goes out and
  // drops the rest of the body.
  response_.maybeWriteContinue();
  std::unique_lock lock(mu_);
  Result<size_t> n = readLocked(buf, len);
  lock.unlock();
  conn_.fireFailure();
  return n;
}

void ServerBody::markEnd() {
  if (sawEnd_) return;
  sawEnd_ = true;
  conn_.startWatch();
}

Result<size_t> ServerBody::readLocked(void* buf, size_t len) {
  if (sawEnd_) return size_t{0};
  if (error_) return *error_;
  auto n = inner_->read(buf, len);
  if (!n) {
    error_ = n.error();
    conn_.noteFailure();
    return n;
  }
  if ((*n == 0 && len > 0) || (length_ && length_->remaining() == 0)) markEnd();
  return n;
}

BodyRest ServerBody::dropLocked(int64_t limit) {
  char buf[4096];
  int64_t dropped = 0;
  while (!sawEnd_ && dropped < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, limit - dropped));
    auto n = readLocked(buf, want);
    if (!n) return BodyRest::Failed;
    dropped += static_cast<int64_t>(*n);
  }
  return sawEnd_ ? BodyRest::Done : BodyRest::TooBig;
}

BodyRest ServerBody::drainBeforeHead() {
  std::lock_guard lock(mu_);
  if (sawEnd_) return BodyRest::Done;
  if (error_) return BodyRest::Failed;
  if (length_ && length_->remaining() >= kMaxPostHandlerRead) return BodyRest::TooBig;
  return dropLocked(kMaxPostHandlerRead + 1);
}

BodyAfterResponse ServerBody::closeAfterResponse(bool closing, bool continueUnsent) {
  std::lock_guard lock(mu_);
  if (sawEnd_) return BodyAfterResponse::Clean;
  if (error_) return BodyAfterResponse::Failed;
  // A client waiting for "100 Continue" may never send the body.
  if (continueUnsent) return BodyAfterResponse::Skipped;
  // The connection closes anyway: waiting for the rest gains nothing, but
  // the client may still be sending it.
  if (closing) return BodyAfterResponse::GivenUp;
  if (length_ && length_->remaining() > kMaxPostHandlerRead) return BodyAfterResponse::GivenUp;
  switch (dropLocked(kMaxPostHandlerRead)) {
    case BodyRest::Done: return BodyAfterResponse::Clean;
    case BodyRest::TooBig: return BodyAfterResponse::GivenUp;
    case BodyRest::Failed: return BodyAfterResponse::Failed;
  }
  return BodyAfterResponse::Failed;
}

bool ServerBody::dropUpTo(int64_t limit) {
  char buf[4096];
  int64_t total = 0;
  for (;;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, limit + 1 - total));
    auto n = read(buf, want);
    if (!n || *n == 0) return true;
    total += static_cast<int64_t>(*n);
    if (total > limit) return false;
  }
}

// --- Response ---

Response::Locked::~Locked() {
  lock_.unlock();
  r_.conn_.fireFailure();
}

Response::Response(Connection& conn, const Request& req, bool h2Preface, BodyKind body)
    : conn_(conn), method_(req.method), bodyKind_(body) {
  facts_.method = method_;
  facts_.atLeast11 = req.protoMajor > 1 || (req.protoMajor == 1 && req.protoMinor >= 1);
  bool is10 = req.protoMajor == 1 && req.protoMinor == 0;
  bool keepAlive = false;
  bool close = false;
  for (const auto& v : req.header.each("Connection")) {
    keepAlive = keepAlive || hasListToken(v, "keep-alive");
    close = close || hasListToken(v, "close");
  }
  facts_.wants10KeepAlive = is10 && keepAlive;
  facts_.wantsClose = close || (is10 && !keepAlive);
  // The clear-text HTTP/2 preface gets its answer and nothing more.
  closeAfterReply_ = h2Preface;
}

void Response::sendOrNote(std::string_view bytes) {
  if (!conn_.writer().write(bytes)) conn_.noteFailure();
}

void Response::writeHeader(int status) {
  void* caller = __builtin_return_address(0);
  Locked lock(*this);
  if (aborted_) return;
  writeHeaderLocked(status, caller);
}

void Response::writeHeaderLocked(int status, void* caller) {
  if (takenOver_) {
    log::plain("http: response.WriteHeader on hijacked connection from " + describeCaller(caller));
    return;
  }
  if (wroteHeader_) {
    log::plain("http: superfluous response.WriteHeader call from " + describeCaller(caller));
    return;
  }
  if (status < 100 || status > 999) throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
  if (status >= 100 && status <= 199 && status != 101) {
    if (status == 100) canWriteContinue_ = false;
    sendOrNote(interimHead(facts_, status, handlerHeader_));
    if (!conn_.writer().flush()) conn_.noteFailure();
    return;
  }
  wroteHeader_ = true;
  status_ = status;
  canWriteContinue_ = false;
  // The fields move: changes the handler makes from now on are not sent.
  sentHeader_ = std::move(handlerHeader_);
  handlerHeader_.clear();
  if (const std::string* cl = sentHeader_.get("Content-Length")) {
    int64_t value = 0;
    if (parseContentLength(*cl, value)) {
      contentLength_ = value;
    } else {
      log::plain("http: invalid Content-Length of " + quote(*cl));
      sentHeader_.del("Content-Length");
    }
  }
}

Result<void> Response::write(const void* data, size_t len) {
  void* caller = __builtin_return_address(0);
  Locked lock(*this);
  if (takenOver_) {
    if (len > 0) log::plain("http: response.Write on hijacked connection from " + describeCaller(caller));
    return Error("http: connection has been hijacked");
  }
  if (aborted_) return Error(ErrorCode::Aborted, "http: response abandoned");
  canWriteContinue_ = false;
  if (!wroteHeader_) writeHeaderLocked(200, caller);
  if (len == 0) return {};
  if (!bodyAllowedForStatus(status_)) return Error("http: request method or response status code does not allow body");
  if (contentLength_ != -1 && written_ + static_cast<int64_t>(len) > contentLength_)
    return Error("http: wrote more than the declared Content-Length");
  written_ += static_cast<int64_t>(len);
  if (conn_.writer().failed()) return conn_.writer().error();
  bufferWrite(static_cast<const char*>(data), len);
  if (conn_.writer().failed()) return conn_.writer().error();
  return {};
}

void Response::bufferWrite(const char* p, size_t len) {
  while (len > kResponseBufferSize - buffered_) {
    if (buffered_ == 0) {
      // A large write with nothing held goes out as it is.
      chunkWrite(p, len);
      return;
    }
    size_t n = kResponseBufferSize - buffered_;
    std::memcpy(buffer_ + buffered_, p, n);
    buffered_ += n;
    p += n;
    len -= n;
    flushBuffer();
    if (conn_.writer().failed()) return;
  }
  std::memcpy(buffer_ + buffered_, p, len);
  buffered_ += len;
}

void Response::flushBuffer() {
  if (buffered_ == 0) return;
  chunkWrite(buffer_, buffered_);
  buffered_ = 0;
}

void Response::chunkWrite(const char* p, size_t len) {
  if (!headSent_) sendHead({p, len});
  if (method_ == "HEAD") return;
  BufferedWriter& w = conn_.writer();
  bool ok = chunking_ ? ChunkedWriter(w).write(p, len) : w.write(p, len);
  if (!ok) conn_.noteFailure();
}

void Response::sendHead(std::string_view firstBytes) {
  headSent_ = true;
  FramingInput in;
  in.trailersAnnounced = sentHeader_.has("Trailer") || !trailer_.empty();
  in.header = std::move(sentHeader_);
  in.status = status_;
  in.contentLength = contentLength_;
  in.handlerDone = handlerDone_;
  in.firstBytes = firstBytes;
  in.closeAfterReply = closeAfterReply_;
  in.continueUnfinished = expectContinue_ && body_ && !body_->sawEnd();
  in.requestHasBody = bodyKind_ != BodyKind::None && body_;
  Framing f = frameResponse(facts_, std::move(in), [this] { return body_->drainBeforeHead(); });
  chunking_ = f.chunking;
  closeAfterReply_ = f.closeAfterReply;
  requestBodyLimitHit_ = requestBodyLimitHit_ || f.requestBodyLimitHit;
  contentLength_ = f.contentLength;
  sendOrNote(f.head);
}

void Response::closeBody() {
  if (!headSent_) sendHead({});
  if (chunking_ && !ChunkedWriter(conn_.writer()).finish(trailer_)) conn_.noteFailure();
}

void Response::flush() {
  void* caller = __builtin_return_address(0);
  Locked lock(*this);
  if (takenOver_ || aborted_) return;
  if (!wroteHeader_) writeHeaderLocked(200, caller);
  flushBuffer();
  if (!headSent_) sendHead({});
  if (!conn_.writer().flush()) conn_.noteFailure();
}

void Response::abort() {
  Locked lock(*this);
  aborted_ = true;
  canWriteContinue_ = false;
}

void Response::maybeWriteContinue() {
  if (!canWriteContinue_.load()) return;
  Locked lock(*this);
  if (!canWriteContinue_ || takenOver_) return;
  canWriteContinue_ = false;
  wroteContinue_ = true;
  sendOrNote("HTTP/1.1 100 Continue\r\n\r\n");
  if (!conn_.writer().flush()) conn_.noteFailure();
}

void Response::requestTooLarge() {
  Locked lock(*this);
  closeAfterReply_ = true;
  requestBodyLimitHit_ = true;
  if (!wroteHeader_) handlerHeader_.set("Connection", "close");
}

void Response::finish() {
  Locked lock(*this);
  handlerDone_ = true;
  canWriteContinue_ = false;
  if (!wroteHeader_) writeHeaderLocked(200, nullptr);
  flushBuffer();
  closeBody();
  if (!conn_.writer().flush()) conn_.noteFailure();
}

bool Response::shouldReuseConnection() {
  Locked lock(*this);
  if (closeAfterReply_) return false;
  // A short body would leave the client waiting for bytes that never come.
  if (method_ != "HEAD" && contentLength_ != -1 && bodyAllowedForStatus(status_) && contentLength_ != written_)
    return false;
  return !conn_.writer().failed();
}

std::unique_ptr<TakenOver> Response::takeOver() {
  // Before the response lock: a firing watch may run callbacks that write.
  conn_.stopWatch();
  Locked lock(*this);
  if (takenOver_) return nullptr;
  canWriteContinue_ = false;
  if (wroteHeader_) {
    flushBuffer();
    if (!headSent_) sendHead({});
  }
  conn_.writer().flush();
  takenOver_ = true;
  auto out = std::make_unique<TakenOver>();
  out->buffered = conn_.reader().takeBuffered();
  out->stream = conn_.release();
  return out;
}

// --- Connection ---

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

}  // namespace

void serveConnection(std::unique_ptr<net::ServerConn> conn, Handler& handler) {
  Connection c(std::move(conn), handler);
  c.serve();
}

}  // namespace brindlow::http
