#pragma once
// Test doubles for the proxy's neighbours: a response writer that records
// what the handler did, scripted request and answer bodies, and a round
// tripper that hands the outbound request to the test.

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/handler.h"
#include "platform/http/url.h"
#include "platform/transport/round_tripper.h"

namespace brindlow::apiproxy::testing {

class RecordingWriter : public http::ResponseWriter {
 public:
  struct Interim {
    int status;
    http::Header header;
  };

  http::Header& header() override { return header_; }
  http::Header& trailer() override { return trailer_; }

  void writeHeader(int status) override {
    std::lock_guard lock(mu_);
    if (status >= 100 && status <= 199 && status != 101) {
      interims.push_back({status, header_});
      return;
    }
    if (this->status == 0) {
      this->status = status;
      sentHeader = header_;
    }
  }

  Result<void> write(const void* data, size_t len) override {
    std::lock_guard lock(mu_);
    if (aborted) return Error(ErrorCode::Aborted, "aborted");
    if (failWrites) return Error("broken pipe");
    if (status == 0) {
      status = 200;
      sentHeader = header_;
    }
    body.append(static_cast<const char*>(data), len);
    return {};
  }

  void abort() override {
    std::lock_guard lock(mu_);
    aborted = true;
  }

  void flush() override {
    std::lock_guard lock(mu_);
    if (aborted) return;
    if (status == 0) {
      status = 200;
      sentHeader = header_;
    }
    flushes.push_back(body);
    cv_.notify_all();
  }

  void finish() override {
    std::lock_guard lock(mu_);
    finished = true;
  }

  std::unique_ptr<http::TakenOver> takeOver() override { return nullptr; }

  // Waits (generously) until a flush has sent at least `bytes` body bytes.
  bool waitFlushed(size_t bytes) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      return !flushes.empty() && flushes.back().size() >= bytes;
    });
  }

  size_t flushCount() {
    std::lock_guard lock(mu_);
    return flushes.size();
  }

  int status = 0;
  http::Header sentHeader;  // the fields when the final status went out
  std::string body;
  std::vector<std::string> flushes;  // body sent so far, at each flush
  std::vector<Interim> interims;
  bool failWrites = false;
  bool aborted = false;  // abort() was called: the server would cut the connection
  bool finished = false;  // finish() was called: the answer went out complete

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  http::Header header_;
  http::Header trailer_;
};

// A body handed out in scripted pieces; a piece "" with fail set ends in an
// error; a gate makes a read wait until the test opens it.
class ScriptedBody : public transport::ResponseBody {
 public:
  struct Piece {
    std::string bytes;
    bool fail = false;
    bool waitGate = false;  // block before this piece until open()
  };

  explicit ScriptedBody(std::vector<Piece> pieces, http::Header trailer = {})
      : pieces_(pieces.begin(), pieces.end()), trailer_(std::move(trailer)) {}

  Result<size_t> read(void* buf, size_t len) override {
    std::unique_lock lock(mu_);
    ++reads;
    if (pieces_.empty()) return size_t{0};
    Piece& p = pieces_.front();
    if (p.waitGate) {
      cv_.wait(lock, [&] { return open_; });
      p.waitGate = false;
    }
    if (p.fail) {
      pieces_.pop_front();
      return Error(ErrorCode::UnexpectedEnd, "unexpected EOF");
    }
    size_t n = std::min(len, p.bytes.size());
    std::memcpy(buf, p.bytes.data(), n);
    p.bytes.erase(0, n);
    if (p.bytes.empty()) pieces_.pop_front();
    return n;
  }

  const http::Header& trailer() const override { return trailer_; }

  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

  int reads = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::deque<Piece> pieces_;
  http::Header trailer_;
};

// A request body read from a string, in pieces of at most `piece` bytes.
class StringBody : public http::BodyReader {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  Result<size_t> read(void* buf, size_t len) override {
    size_t n = std::min(len, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Calls the test's function with each outbound request.
class FakeRoundTripper : public transport::RoundTripper {
 public:
  using Fn = std::function<Result<std::unique_ptr<transport::Response>>(const transport::OutboundRequest&)>;
  explicit FakeRoundTripper(Fn fn) : fn_(std::move(fn)) {}
  Result<std::unique_ptr<transport::Response>> roundTrip(const transport::OutboundRequest& r) override {
    seen.push_back(r);
    return fn_(r);
  }
  std::vector<transport::OutboundRequest> seen;

 private:
  Fn fn_;
};

inline std::unique_ptr<transport::Response> answer(int status, std::vector<ScriptedBody::Piece> body = {},
                                                   int64_t length = -1) {
  auto a = std::make_unique<transport::Response>();
  a->status = status;
  a->contentLength = length;
  a->body = std::make_unique<ScriptedBody>(std::move(body));
  return a;
}

// A request as the server hands it over for this target.
inline http::Request request(const std::string& method, const std::string& target) {
  http::Request r;
  r.method = method;
  r.target = target;
  if (auto u = http::parseRequestUri(target); u.ok()) {
    r.path = u.value().path;
    r.rawPath = u.value().rawPath;
    r.rawQuery = u.value().rawQuery;
  }
  r.remoteAddr = "127.0.0.1:40000";
  static StringBody empty("");
  r.body = &empty;
  return r;
}

}  // namespace brindlow::apiproxy::testing
