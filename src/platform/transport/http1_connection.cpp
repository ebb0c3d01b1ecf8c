#include "platform/transport/http1_connection.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/base/quote.h"
#include "platform/base/text.h"
#include "platform/http/body.h"
#include "platform/http/message_head.h"
#include "platform/base/cancellation.h"
#include "platform/transport/body_workers.h"
#include "platform/transport/gzip_body.h"

namespace brindlow::transport {

using http::equalFold;

namespace {

constexpr const char* kBroken = "net/http: HTTP/1.x transport connection broken: ";
constexpr const char* kCanceled = "net/http: request canceled";
// Bodies up to this size are read whole and sent with the head in one write.
constexpr int64_t kInlineBody = 64 * 1024;
constexpr size_t kCopyPiece = 32 * 1024;
// More interim answers than this to one request end the exchange.
constexpr int kMaxInterim = 10;
// How long a finished answer waits for the body's last write to return
// before the connection is given up instead of reused.
constexpr int kLastWriteWaitMs = 1000;

bool cancelled(const OutboundRequest& r) { return r.cancel && r.cancel->cancelled(); }

// The request head: request line, Host, the caller's fields and framing.
std::string requestHead(const OutboundRequest& request, const ExchangeSettings& settings, bool hasBody) {
  std::string method = request.method.empty() ? "GET" : request.method;
  std::string head;
  head.reserve(256 + request.header.size() * 48);
  head += method;
  head += ' ';
  head += requestTarget(request, settings.absoluteForm);
  head += " HTTP/1.1\r\nHost: ";
  head += request.hostHeader.empty() ? request.host : request.hostHeader;
  head += "\r\n";
  // Framing is ours to decide; the caller's own framing fields never go.
  if (request.header.has("Content-Length") || request.header.has("Transfer-Encoding") || request.header.has("Host")) {
    http::Header copy = request.header;
    copy.del("Content-Length");
    copy.del("Transfer-Encoding");
    copy.del("Host");
    http::appendHeaderFields(head, copy);
  } else {
    http::appendHeaderFields(head, request.header);
  }
  if (settings.requestGzip) head += "Accept-Encoding: gzip\r\n";
  if (settings.absoluteForm && !settings.proxyAuthorization.empty())
    head += "Proxy-Authorization: " + settings.proxyAuthorization + "\r\n";
  if (hasBody && request.contentLength > 0) {
    head += "Content-Length: " + std::to_string(request.contentLength) + "\r\n";
  } else if (hasBody) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    // Servers may insist on a length for these methods.
    head += "Content-Length: 0\r\n";
  }
  head += "\r\n";
  return head;
}

std::string shortBodyText(int64_t declared, int64_t got) {
  return "http: ContentLength=" + std::to_string(declared) + " with Body length " + std::to_string(got);
}

// Why copying the request body stopped.
struct CopyFailure {
  bool bodyRead = false;  // the local client's body failed (not the connection)
  std::string text;
};

// Copies the request body to the connection: exactly contentLength bytes,
// or the chunked coding when the length is unknown.
// *waitingForBody (when given) is true while the copy waits on the local
// client's body, false while it hands bytes to the connection or is done.
bool copyBody(net::ByteStream& out, const OutboundRequest& request, CopyFailure* failure,
              std::atomic<bool>* waitingForBody = nullptr) {
  // Room in front of each piece for a chunk-size line, behind it for CRLF.
  constexpr size_t kFront = 18;
  std::unique_ptr<char[]> buf(new char[kFront + kCopyPiece + 2]);
  bool chunked = request.contentLength < 0;
  int64_t left = request.contentLength;
  int64_t sent = 0;
  for (;;) {
    size_t want = kCopyPiece;
    if (!chunked) {
      if (left == 0) return true;
      want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(kCopyPiece)));
    }
    if (waitingForBody) waitingForBody->store(true);
    auto n = request.body->read(buf.get() + kFront, want);
    if (waitingForBody) waitingForBody->store(false);
    if (!n) {
      failure->bodyRead = true;
      failure->text = *n.error().message() ? n.error().message() : "http: request body read failed";
      return false;
    }
    if (*n == 0) {
      if (!chunked) {
        failure->bodyRead = true;
        failure->text = shortBodyText(request.contentLength, sent);
        return false;
      }
      static const char kLast[] = "0\r\n\r\n";
      if (auto w = out.writeAll(kLast, sizeof kLast - 1); !w) {
        failure->text = kBroken + std::string(w.error().message());
        return false;
      }
      return true;
    }
    const char* start = buf.get() + kFront;
    size_t len = *n;
    if (chunked) {
      char size[kFront + 1];
      int k = std::snprintf(size, sizeof size, "%zx\r\n", len);
      char* front = buf.get() + kFront - k;
      std::memcpy(front, size, static_cast<size_t>(k));
      std::memcpy(buf.get() + kFront + len, "\r\n", 2);
      start = front;
      len += static_cast<size_t>(k) + 2;
    }
    if (auto w = out.writeAll(start, len); !w) {
      failure->text = kBroken + std::string(w.error().message());
      return false;
    }
    sent += static_cast<int64_t>(*n);
    if (!chunked) left -= static_cast<int64_t>(*n);
  }
}

// Sends a request body in a task of its own (a reused body worker) while
// the answer is read, so that an early answer, interim answers and
// "Expect: 100-continue" work.
class BodySender {
 public:
  BodySender(net::ByteStream& out, const OutboundRequest& request, int waitForContinueMs)
      : out_(out), request_(request), waitMs_(waitForContinueMs) {
    // No worker to be had: the body goes from this task, before the answer.
    if (!runBodyTask([this] { runAndSignal(); })) runAndSignal();
  }
  ~BodySender() { join(); }

  // The interim 100 came: the body may go.
  void continueNow() {
    std::lock_guard lock(mu_);
    continue_ = true;
    cv_.notify_all();
  }
  // The final answer came.
  void finalArrived() {
    std::lock_guard lock(mu_);
    final_ = true;
    cv_.notify_all();
  }
  bool done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  // Waits up to ms for the end unless the copy waits on the local client:
  // the answer may arrive a moment before the last write returns.
  bool waitWhileWriting(int ms) {
    std::unique_lock lock(mu_);
    if (waitingForBody_.load()) return done_;
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done_; });
    return done_;
  }
  // Waits until the task has let go of this object.
  void join() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return exited_; });
  }
  // After join(): true when the whole body went out.
  bool complete() const { return complete_; }
  const CopyFailure& failure() const { return failure_; }

 private:
  void run() {
    if (waitMs_ > 0) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(waitMs_), [&] { return continue_ || final_; });
      if (final_ && !continue_) {
        // Answered without asking for the body: it never goes.
        done_ = true;
        cv_.notify_all();
        return;
      }
    }
    bool ok = copyBody(out_, request_, &failure_, &waitingForBody_);
    if (!ok && failure_.bodyRead) out_.interrupt();  // nothing more will come to wait for
    std::lock_guard lock(mu_);
    complete_ = ok;
    done_ = true;
    cv_.notify_all();
  }

  void runAndSignal() {
    run();
    std::lock_guard lock(mu_);
    exited_ = true;
    cv_.notify_all();
  }

  net::ByteStream& out_;
  const OutboundRequest& request_;
  int waitMs_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool continue_ = false;
  bool final_ = false;
  bool done_ = false;
  bool complete_ = false;
  bool exited_ = false;
  std::atomic<bool> waitingForBody_{false};
  CopyFailure failure_;
};

}  // namespace

// The answer's body: reads through the connection and, at its end, hands the
// connection back or closes it.
class Http1Exchange : public ResponseBody {
 public:
  Http1Exchange(std::unique_ptr<Http1Connection> conn, std::unique_ptr<BodySender> sender,
                std::unique_ptr<CancelHook> hook, Cancellation* cancel, ReleaseConnection release,
                bool keepAlive)
      : conn_(std::move(conn)),
        sender_(std::move(sender)),
        hook_(std::move(hook)),
        cancel_(cancel),
        release_(std::move(release)),
        keepAlive_(keepAlive) {}

  ~Http1Exchange() override {
    if (!finished_) {
      conn_->stream().interrupt();
      finish(false);
    }
  }

  void setReader(std::unique_ptr<http::BodyReader> reader) { reader_ = std::move(reader); }
  http::Header* trailerSlot() { return &trailer_; }
  http::BufferedReader& input() { return conn_->reader_; }

  Result<size_t> read(void* buf, size_t len) override {
    if (finished_) {
      if (!failed_) return size_t{0};
      return *failed_;
    }
    auto n = reader_->read(buf, len);
    if (n && *n > 0) return n;
    if (n) {
      finish(true);
      return size_t{0};
    }
    failed_ = cancel_ && cancel_->cancelled() ? Error(ErrorCode::Canceled, kCanceled) : n.error();
    finish(false);
    return *failed_;
  }

  const http::Header& trailer() const override { return trailer_; }

 private:
  void finish(bool clean) {
    finished_ = true;
    hook_.reset();  // a cancellation must not reach a connection back in the pool
    bool reusable = clean && keepAlive_;
    if (sender_) {
      if (!sender_->waitWhileWriting(kLastWriteWaitMs)) {
        // The answer is complete while the body still goes: the exchange is
        // over, and the rest of the body is not wanted.
        conn_->stream().interrupt();
        reusable = false;
      }
      sender_->join();
      if (!sender_->complete()) reusable = false;
      sender_.reset();
    }
    reader_.reset();
    if (reusable && conn_->reader_.buffered().empty() && release_) {
      release_(std::move(conn_));
    } else {
      conn_.reset();
    }
  }

  std::unique_ptr<Http1Connection> conn_;
  std::unique_ptr<BodySender> sender_;
  std::unique_ptr<CancelHook> hook_;
  Cancellation* cancel_;
  ReleaseConnection release_;
  bool keepAlive_;
  std::unique_ptr<http::BodyReader> reader_;
  http::Header trailer_;
  bool finished_ = false;
  std::optional<Error> failed_;  // the read failure that ended the exchange
};

Http1Connection::Http1Connection(std::unique_ptr<net::ByteStream> stream)
    : stream_(std::move(stream)), reader_(*stream_, 16 * 1024) {}

Http1Connection::~Http1Connection() { stream_->close(); }

bool Http1Connection::brokenWhileIdle() const {
  if (!reader_.buffered().empty()) return true;
  int fd = stream_->fd();
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  // Readable while idle: the server closed it, or sent bytes nobody asked for.
  return ::poll(&p, 1, 0) != 0;
}

std::string requestTarget(const OutboundRequest& request, bool absoluteForm) {
  std::string target;
  if (absoluteForm) target = (request.scheme.empty() ? "http" : request.scheme) + "://" + request.host;
  target += request.path.empty() ? "/" : request.path;
  if (!request.rawQuery.empty()) {
    target += '?';
    target += request.rawQuery;
  }
  return target;
}

bool isReplayable(const OutboundRequest& request) {
  const std::string& m = request.method;
  if (m.empty() || m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE") return true;
  return request.header.has("Idempotency-Key") || request.header.has("X-Idempotency-Key");
}

ExchangeOutcome Http1Connection::exchange(std::unique_ptr<Http1Connection> conn, const OutboundRequest& request,
                                          const ExchangeSettings& settings, ReleaseConnection release) {
  ExchangeOutcome out;
  bool reused = conn->exchanges_ > 0;
  ++conn->exchanges_;
  net::ByteStream& stream = *conn->stream_;
  auto hook = std::make_unique<CancelHook>(request.cancel, [&stream] { stream.interrupt(); });
  if (cancelled(request)) {
    out.response = Error(kCanceled);
    return out;
  }

  bool hasBody = request.body != nullptr && request.contentLength != 0;
  bool expectWait = hasBody && settings.expectContinueWaitMs > 0 &&
                    http::hasToken(request.header.value("Expect"), "100-continue");
  bool inlineBody = hasBody && !expectWait && request.contentLength > 0 && request.contentLength <= kInlineBody;

  std::string head = requestHead(request, settings, hasBody);
  bool nothingWritten = false;
  std::string writeError;
  std::unique_ptr<BodySender> sender;
  if (inlineBody) {
    size_t headLen = head.size();
    head.resize(headLen + static_cast<size_t>(request.contentLength));
    size_t got = 0;
    while (got < static_cast<size_t>(request.contentLength)) {
      auto n = request.body->read(head.data() + headLen + got, head.size() - headLen - got);
      if (!n) {
        out.response = *n.error().message() ? n.error() : Error("http: request body read failed");
        return out;
      }
      if (*n == 0) {
        out.response = Error(shortBodyText(request.contentLength, static_cast<int64_t>(got)));
        return out;
      }
      got += *n;
    }
  }
  if (auto w = stream.writeAll(head.data(), head.size()); !w) {
    writeError = w.error().message();
    nothingWritten = true;
  } else if (hasBody && !inlineBody) {
    sender = std::make_unique<BodySender>(stream, request, expectWait ? settings.expectContinueWaitMs : 0);
  }

  // Stops the body task and tells why the exchange failed.
  auto fail = [&](std::string text, bool anyAnswerByte) {
    if (sender) {
      stream.interrupt();
      sender->join();
      if (sender->failure().bodyRead) text = sender->failure().text;
    }
    if (cancelled(request)) text = kCanceled;
    out.response = Error(std::move(text));
    out.retryable = reused && !anyAnswerByte && !hasBody && (nothingWritten || isReplayable(request));
    return std::move(out);
  };

  http::BufferedReader& in = conn->reader_;
  size_t maxHead = settings.maxHeadBytes;
  std::string tooLarge =
      "net/http: server response headers exceeded " + std::to_string(maxHead) + " bytes; aborted";
  int interim = 0;
  for (;;) {
    std::string line;
    size_t lineBytes = 0;
    if (auto r = in.readLine(line, maxHead, &lineBytes); !r) {
      bool any = interim > 0 || !line.empty() || r.code() == ErrorCode::UnexpectedEnd;
      if (r.code() == ErrorCode::TooLarge) return fail(tooLarge, true);
      if (nothingWritten && !any) return fail(kBroken + writeError, false);
      // "EOF", "unexpected EOF" or the stream's failure.
      return fail(kBroken + std::string(r.error().message()), any);
    }
    http::StatusLine status;
    if (auto parsed = http::parseStatusLine(line, status); !parsed) return fail(parsed.error().message(), true);
    http::Header header;
    if (auto r = http::readHeaderSection(in, header, maxHead > lineBytes ? maxHead - lineBytes : 1); !r) {
      switch (r.code()) {
        case ErrorCode::TooLarge: return fail(tooLarge, true);
        case ErrorCode::Malformed: return fail(r.error().message(), true);
        case ErrorCode::End:
        case ErrorCode::UnexpectedEnd: return fail(std::string(kBroken) + "unexpected EOF", true);
        default: return fail(kBroken + std::string(r.error().message()), true);
      }
    }
    if (status.code >= 100 && status.code < 200 && status.code != 101) {
      if (status.code == 100 && sender) sender->continueNow();
      if (++interim > kMaxInterim) return fail("net/http: too many 1xx informational responses", true);
      if (request.onInterim) request.onInterim(status.code, header);
      continue;
    }
    if (sender) sender->finalArrived();

    // The final answer: how its body is framed (RFC 9112 6.3).
    auto response = std::make_unique<Response>();
    response->status = status.code;
    response->protoMajor = status.major;
    response->protoMinor = status.minor;
    bool isHead = request.method == "HEAD";
    bool noBody = isHead || status.code == 204 || status.code == 304 || status.code == 101;
    bool keepAlive = status.major == 1 && status.minor >= 1 ? !http::hasToken(header.value("Connection"), "close")
                                                            : http::hasToken(header.value("Connection"), "keep-alive");
    if (status.code == 101 || nothingWritten) keepAlive = false;

    bool chunked = false;
    auto te = header.values("Transfer-Encoding");
    if (!te.empty() && !(status.major == 1 && status.minor == 0)) {
      std::string joined;
      for (const auto& v : te) joined += (joined.empty() ? "" : ",") + v;
      if (!equalFold(trimHttpSpace(joined), "chunked")) {
        return fail("net/http: unsupported transfer encoding: " + quote(joined), true);
      }
      chunked = true;
      header.del("Transfer-Encoding");
      header.del("Content-Length");  // RFC 9112 6.3: chunked wins over a length
    }
    int64_t length = -1;
    if (!chunked) {
      auto lengths = header.values("Content-Length");
      for (const auto& v : lengths) {
        int64_t n = 0;
        if (!http::parseContentLength(trimHttpSpace(v), n, 18))
          return fail("net/http: bad Content-Length " + quote(v), true);
        if (length >= 0 && n != length)
          return fail("net/http: message cannot contain multiple Content-Length headers", true);
        length = n;
      }
    }
    std::unique_ptr<http::BodyReader> reader;
    if (noBody) {
      response->contentLength = isHead ? length : 0;
      reader = std::make_unique<http::EmptyReader>();
    } else if (chunked) {
      response->contentLength = -1;
    } else if (length >= 0) {
      response->contentLength = length;
    } else {
      response->contentLength = -1;
      keepAlive = false;  // the body ends with the connection
    }
    response->header = std::move(header);

    auto body = std::make_unique<Http1Exchange>(std::move(conn), std::move(sender), std::move(hook), request.cancel,
                                           std::move(release), keepAlive);
    if (!reader) {
      http::BufferedReader& input = body->input();
      if (chunked) {
        reader = std::make_unique<http::ChunkedReader>(input, body->trailerSlot());
      } else if (length >= 0) {
        reader = std::make_unique<http::LengthReader>(input, length);
      } else {
        reader = std::make_unique<http::UntilCloseReader>(input);
      }
    }
    body->setReader(std::move(reader));
    response->body = std::move(body);
    if (settings.requestGzip) undoRequestedGzip(*response);
    out.response = std::move(response);
    return out;
  }
}

}  // namespace brindlow::transport
