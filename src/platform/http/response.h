#pragma once
// Private to http/: the server's response writer for one request.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/http/handler.h"
#include "platform/http/header.h"
#include "platform/http/request_reader.h"
#include "platform/http/response_head.h"

namespace brindlow::http {

class Connection;
class ServerBody;

// Bytes held ahead of the framing: a response that fits and is not flushed
// goes out with Content-Length.
constexpr size_t kResponseBufferSize = 2048;

class Response : public ResponseWriter {
  // The response lock. A failure noted under it cancels the request only
  // once the lock is released, so cancellation callbacks may use the writer.
  // The destructor fires the noted failure: it runs on every way out of a
  // locked call (the many early returns, and the throw of an invalid
  // status), always after the unlock, which a call at each return would not
  // guarantee. Firing with nothing noted costs one atomic exchange.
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
  void finish() override;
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
  bool shouldReuseConnection();
  bool requestBodyLimitHit() const { return requestBodyLimitHit_; }
  bool continueUnsent() const { return expectContinue_ && !wroteContinue_; }
  bool takenOver() {
    Locked lock(*this);
    return stage_ == Stage::TakenOver;
  }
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
  // handlerDone: the handler has returned, so firstBytes is the whole body.
  void sendHead(std::string_view firstBytes, bool handlerDone = false);
  bool headSent() const { return stage_ == Stage::HeadSent || stage_ == Stage::Done; }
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
  // Where the answer is. An interim answer leaves it Fresh; a take-over may
  // come at any stage before Done and ends the answer's use of the socket.
  enum class Stage {
    Fresh,          // no final status yet
    HeaderWritten,  // final status and fields fixed, head not framed yet
    HeadSent,       // head framed and in the connection's buffer
    Done,           // finish(): the answer is complete
    TakenOver,      // the connection belongs to the handler
  };
  Stage stage_ = Stage::Fresh;
  bool chunking_ = false;
  // abort(): the connection is cut once the handler returns. Not a stage: it
  // stops the writer but leaves a take-over free to send the head first.
  bool aborted_ = false;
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

}  // namespace brindlow::http
