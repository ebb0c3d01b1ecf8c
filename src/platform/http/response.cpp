/*
 * Writes one server response for a handler as a stage machine: writeHeader fixes the final status
 * and moves the handler's fields aside, body bytes collect in a small buffer, the first bytes to
 * leave frame the head through frameResponse, and finish or takeOver end the answer. A body that
 * fits in the buffer and is never flushed early is framed after the handler returns, so it gets an
 * exact Content-Length. The writing calls hold the response lock, and write failures are only
 * noted under it.
 */
#include "platform/http/response.h"

#include <cstring>
#include <stdexcept>

#include "platform/base/quote.h"
#include "platform/http/body.h"
#include "platform/http/buffered_writer.h"
#include "platform/http/connection_internal.h"
#include "platform/http/handler_panic.h"
#include "platform/http/message_head.h"
#include "platform/http/server_body.h"
#include "platform/log/log.h"

namespace brindlow::http {

Response::Locked::~Locked() {
  lock_.unlock();
  r_.conn_.fireFailure();
}

// An HTTP/1.0 request asks to close unless some Connection line lists keep-alive; a close token on
// any line asks it at every version.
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
  if (stage_ == Stage::TakenOver) {
    log::plain("http: response.WriteHeader on hijacked connection from " + describeCaller(caller));
    return;
  }
  if (stage_ != Stage::Fresh) {
    log::plain("http: superfluous response.WriteHeader call from " + describeCaller(caller));
    return;
  }
  if (status < 100 || status > 999) throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
  // Interim 1xx answers other than 101 go out and flush at once and leave the stage Fresh so a
  // final status can follow; a handler's own 100 stops the automatic one.
  if (status >= 100 && status <= 199 && status != 101) {
    if (status == 100) canWriteContinue_ = false;
    sendOrNote(interimHead(facts_, status, handlerHeader_));
    if (!conn_.writer().flush()) conn_.noteFailure();
    return;
  }
  stage_ = Stage::HeaderWritten;
  status_ = status;
  canWriteContinue_ = false;
  // The fields move: changes the handler makes from now on are not sent.
  sentHeader_ = std::move(handlerHeader_);
  handlerHeader_.clear();
  // A valid declared length bounds later writes; an unparsable one is logged and dropped, leaving
  // the choice to framing.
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
  if (stage_ == Stage::TakenOver) {
    if (len > 0) log::plain("http: response.Write on hijacked connection from " + describeCaller(caller));
    return Error("http: connection has been hijacked");
  }
  if (aborted_) return Error(ErrorCode::Aborted, "http: response abandoned");
  if (stage_ == Stage::Done) return Error("http: response already complete");
  canWriteContinue_ = false;
  if (stage_ == Stage::Fresh) writeHeaderLocked(200, caller);
  if (len == 0) return {};
  if (!bodyAllowedForStatus(status_)) return Error("http: request method or response status code does not allow body");
  // With 10 declared and 8 written, a 5-byte write fails whole and none of it is sent.
  if (contentLength_ != -1 && written_ + static_cast<int64_t>(len) > contentLength_)
    return Error("http: wrote more than the declared Content-Length");
  written_ += static_cast<int64_t>(len);
  if (conn_.writer().failed()) return conn_.writer().error();
  bufferWrite(static_cast<const char*>(data), len);
  if (conn_.writer().failed()) return conn_.writer().error();
  return {};
}

void Response::bufferWrite(const char* p, size_t len) {
  // With 1500 held and 1000 more, 548 bytes fill the buffer to 2048, it is sent, and the last 452
  // are held.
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
  // The first bytes to leave frame the head, so content sniffing sees them; for HEAD only the head
  // goes out.
  if (!headSent()) sendHead({p, len});
  if (method_ == "HEAD") return;
  BufferedWriter& w = conn_.writer();
  bool ok = chunking_ ? ChunkedWriter(w).write(p, len) : w.write(p, len);
  if (!ok) conn_.noteFailure();
}

void Response::sendHead(std::string_view firstBytes, bool handlerDone) {
  stage_ = Stage::HeadSent;
  FramingInput in;
  in.trailersAnnounced = sentHeader_.has("Trailer") || !trailer_.empty();
  in.header = std::move(sentHeader_);
  in.status = status_;
  in.contentLength = contentLength_;
  in.handlerDone = handlerDone;
  in.firstBytes = firstBytes;
  in.closeAfterReply = closeAfterReply_;
  in.continueUnfinished = expectContinue_ && body_ && !body_->sawEnd();
  in.requestHasBody = bodyKind_ != BodyKind::None && body_;
  // The drain runs only when requestHasBody holds, which needs body_, so it never touches a null
  // body.
  Framing f = frameResponse(facts_, std::move(in), [this] { return body_->drainBeforeHead(); });
  // The framing may have set a length from the held bytes or replaced one with chunking; its
  // choices override the local ones.
  chunking_ = f.chunking;
  closeAfterReply_ = f.closeAfterReply;
  requestBodyLimitHit_ = requestBodyLimitHit_ || f.requestBodyLimitHit;
  contentLength_ = f.contentLength;
  sendOrNote(f.head);
}

void Response::closeBody() {
  if (!headSent()) sendHead({});
  if (chunking_ && !ChunkedWriter(conn_.writer()).finish(trailer_)) conn_.noteFailure();
}

void Response::flush() {
  void* caller = __builtin_return_address(0);
  Locked lock(*this);
  if (stage_ == Stage::TakenOver || aborted_) return;
  if (stage_ == Stage::Fresh) writeHeaderLocked(200, caller);
  flushBuffer();
  // The head goes out even with nothing held, so a flushed response is framed early and never gets
  // its length from finish.
  if (!headSent()) sendHead({});
  if (!conn_.writer().flush()) conn_.noteFailure();
}

void Response::abort() {
  Locked lock(*this);
  aborted_ = true;
  canWriteContinue_ = false;
}

void Response::maybeWriteContinue() {
  // An unlocked look at the atomic spares the lock in the common case; it is checked again under
  // the lock, since other calls may clear it meanwhile.
  if (!canWriteContinue_.load()) return;
  Locked lock(*this);
  if (!canWriteContinue_ || stage_ == Stage::TakenOver) return;
  canWriteContinue_ = false;
  wroteContinue_ = true;
  sendOrNote("HTTP/1.1 100 Continue\r\n\r\n");
  if (!conn_.writer().flush()) conn_.noteFailure();
}

void Response::requestTooLarge() {
  Locked lock(*this);
  closeAfterReply_ = true;
  requestBodyLimitHit_ = true;
  // The field is added only while the handler's fields are still to be sent; otherwise
  // closeAfterReply_ carries the decision.
  if (stage_ == Stage::Fresh) handlerHeader_.set("Connection", "close");
}

void Response::finish() {
  Locked lock(*this);
  // The handler may have completed it itself; an abandoned one is cut short.
  if (stage_ == Stage::Done || stage_ == Stage::TakenOver || aborted_) return;
  canWriteContinue_ = false;
  if (stage_ == Stage::Fresh) writeHeaderLocked(200, nullptr);
  // Framed now that the handler is done: what is held is the whole body.
  if (stage_ == Stage::HeaderWritten) sendHead({buffer_, buffered_}, true);
  flushBuffer();
  closeBody();
  if (!conn_.writer().flush()) conn_.noteFailure();
  stage_ = Stage::Done;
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
  if (stage_ == Stage::TakenOver) return nullptr;
  canWriteContinue_ = false;
  // A Fresh response sends no head at all and the handler speaks on the raw stream; otherwise the
  // head and held bytes go out first.
  if (stage_ != Stage::Fresh) {
    flushBuffer();
    if (!headSent()) sendHead({});
  }
  conn_.writer().flush();
  stage_ = Stage::TakenOver;
  auto out = std::make_unique<TakenOver>();
  // Bytes the reader already took from the socket go with the stream so the handler does not lose
  // them.
  out->buffered = conn_.reader().takeBuffered();
  out->stream = conn_.release();
  return out;
}

}  // namespace brindlow::http
