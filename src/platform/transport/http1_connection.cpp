#include "platform/transport/http1_connection.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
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
// At most this much of a body that has come already goes with the head, in
// one write.
constexpr int64_t kWithHead = 64 * 1024;
constexpr size_t kCopyPiece = 32 * 1024;
// More interim answers than this to one request end the exchange.
constexpr int kMaxInterim = 10;
// How long a finished answer waits for the body's last write to return
// before the connection is given up instead of reused.
constexpr int kLastWriteWaitMs = 1000;

bool cancelled(const OutboundRequest& r) { return r.cancel && r.cancel->cancelled(); }

// The request head: request line, Host, the caller's fields and framing.
std::string requestHead(const OutboundRequest& request, const ExchangeSettings& settings, bool hasBody, bool gzip) {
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
  if (gzip) head += "Accept-Encoding: gzip\r\n";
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

// The request's body as the body task needs it: taken from the request when
// the exchange starts, since a credential step may pass a copy of the request
// that is gone once the answer's head is back.
struct RequestBody {
  http::BodyReader* body;
  int64_t contentLength;  // -1: chunked
};

// Why copying the request body stopped.
struct CopyFailure {
  bool bodyRead = false;  // the local client's body failed (not the connection)
  std::string text;
};

// Copies the request body to the connection: the rest of contentLength
// bytes after the `sent` that went with the head, or the chunked coding
// when the length is unknown.
// *waitingForBody (when given) is true while the copy waits on the local
// client's body, false while it hands bytes to the connection or is done.
bool copyBody(net::ByteStream& out, const RequestBody& request, int64_t sent, CopyFailure* failure,
              std::atomic<bool>* waitingForBody = nullptr) {
  // Room in front of each piece for a chunk-size line, behind it for CRLF.
  constexpr size_t kFront = 18;
  std::unique_ptr<char[]> buf(new char[kFront + kCopyPiece + 2]);
  bool chunked = request.contentLength < 0;
  int64_t left = request.contentLength - sent;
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

// Sends the rest of a request body in a task of its own (a reused body
// worker) while the answer is read, so that an early answer, interim
// answers and "Expect: 100-continue" work however slowly the local client
// sends. sentWithHead: the body's bytes that went with the head.
class BodySender {
 public:
  BodySender(net::ByteStream& out, const OutboundRequest& request, int64_t sentWithHead, int waitForContinueMs)
      : out_(out),
        request_{request.body, request.contentLength},
        sentWithHead_(sentWithHead),
        waitMs_(waitForContinueMs) {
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
    bool ok = copyBody(out_, request_, sentWithHead_, &failure_, &waitingForBody_);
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
  const RequestBody request_;
  int64_t sentWithHead_;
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

// Ends a stalled exchange when its request is cancelled.
struct InterruptStream {
  net::ByteStream* stream;
  void operator()() const { stream->interrupt(); }
};

}  // namespace

// The answer's body: reads through the connection and, at its end, hands the
// connection to its home or closes it.
class Http1Exchange : public ResponseBody {
 public:
  Http1Exchange(std::shared_ptr<Http1Connection> conn, std::unique_ptr<BodySender> sender,
                Cancellation* cancel, bool keepAlive)
      : conn_(std::move(conn)), sender_(std::move(sender)), cancel_(cancel), keepAlive_(keepAlive) {
    hook_.emplace(cancel, InterruptStream{conn_->stream_.get()});
  }

  ~Http1Exchange() override {
    if (!finished_) {
      conn_->stream_->interrupt();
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
    // One that fired before has shut the stream down, or was about to.
    bool reusable = clean && keepAlive_ && !(cancel_ && cancel_->cancelled());
    if (sender_) {
      if (!sender_->waitWhileWriting(kLastWriteWaitMs)) {
        // The answer is complete while the body still goes: the exchange is
        // over, and the rest of the body is not wanted.
        conn_->stream_->interrupt();
        reusable = false;
      }
      sender_->join();
      if (!sender_->complete()) reusable = false;
      sender_.reset();
    }
    reader_.reset();
    std::shared_ptr<ConnectionHome> home;
    if (reusable && conn_->reader_.buffered().empty()) home = conn_->home_.lock();
    if (home) {
      conn_->busy_.store(false, std::memory_order_release);
      home->giveBack(std::move(conn_));
    } else {
      conn_.reset();
    }
  }

  std::shared_ptr<Http1Connection> conn_;
  std::unique_ptr<BodySender> sender_;
  std::optional<CancelHook<InterruptStream>> hook_;
  Cancellation* cancel_;
  bool keepAlive_;
  std::unique_ptr<http::BodyReader> reader_;
  http::Header trailer_;
  bool finished_ = false;
  std::optional<Error> failed_;  // the read failure that ended the exchange
};

namespace {

// Why an exchange failed, and whether any byte of an answer had come.
struct Failure {
  std::string text;
  bool anyAnswerByte = true;
};

std::string tooLargeText(size_t maxHead) {
  return "net/http: server response headers exceeded " + std::to_string(maxHead) + " bytes; aborted";
}

}  // namespace

// One exchange on a connection, in its steps: write the request, read the
// interim answers and the final head, frame the answer's body. What a
// failure at any step leaves behind is decided in fail().
class Http1Send {
 public:
  Http1Send(Http1Connection& conn, const OutboundRequest& request)
      : conn_(conn),
        request_(request),
        stream_(*conn.stream_),
        reused_(conn.exchanges_ > 0),
        hasBody_(request.body != nullptr && request.contentLength != 0) {
    ++conn.exchanges_;
    conn.busy_.store(true, std::memory_order_release);
    const ExchangeSettings& settings = conn.settings_;
    gzip_ = settings.requestGzip && shouldRequestGzip(request.method, request.header);
    expectWait_ = continueWaitMs(request, settings.expectContinueWaitMs) > 0;
    hook_.emplace(request.cancel, InterruptStream{&stream_});
  }

  // Writes the head at once, with what of a body of known length has come
  // already, and starts the body task for the rest: a slow local client
  // never holds the head back. Fails only when the request's own body
  // fails: a failed write shows when the answer is read.
  Result<void> writeRequest() {
    const ExchangeSettings& settings = conn_.settings_;
    std::string head = requestHead(request_, settings, hasBody_, gzip_);
    int64_t withHead = 0;
    if (hasBody_ && !expectWait_ && request_.contentLength > 0) {
      auto taken = appendAvailableBody(head);
      if (!taken) return taken.error();
      withHead = *taken;
    }
    if (auto w = stream_.writeAll(head.data(), head.size()); !w) {
      writeError_ = w.error().message();
      nothingWritten_ = true;
    } else if (hasBody_ && withHead != request_.contentLength) {
      sender_ = std::make_unique<BodySender>(stream_, request_, withHead,
                                             expectWait_ ? settings.expectContinueWaitMs : 0);
    }
    return {};
  }

  // Reads interim answers (handed to onInterim; a 100 lets the body go) up
  // to the final head.
  std::optional<Failure> readFinalHead(http::StatusLine& status, http::Header& header) {
    http::BufferedReader& in = conn_.reader_;
    size_t maxHead = conn_.settings_.maxHeadBytes;
    int interim = 0;
    for (;;) {
      std::string line;
      size_t lineBytes = 0;
      if (auto r = in.readLine(line, maxHead, &lineBytes); !r) {
        bool any = interim > 0 || !line.empty() || r.code() == ErrorCode::UnexpectedEnd;
        if (r.code() == ErrorCode::TooLarge) return Failure{tooLargeText(maxHead)};
        if (nothingWritten_ && !any) return Failure{kBroken + writeError_, false};
        // "EOF", "unexpected EOF" or the stream's failure.
        return Failure{kBroken + std::string(r.error().message()), any};
      }
      if (auto parsed = http::parseStatusLine(line, status); !parsed) return Failure{parsed.error().message()};
      header.clear();
      if (auto r = http::readHeaderSection(in, header, maxHead > lineBytes ? maxHead - lineBytes : 1); !r) {
        switch (r.code()) {
          case ErrorCode::TooLarge: return Failure{tooLargeText(maxHead)};
          case ErrorCode::Malformed: return Failure{r.error().message()};
          case ErrorCode::End:
          case ErrorCode::UnexpectedEnd: return Failure{std::string(kBroken) + "unexpected EOF"};
          default: return Failure{kBroken + std::string(r.error().message())};
        }
      }
      if (status.code >= 100 && status.code < 200 && status.code != 101) {
        if (status.code == 100 && sender_) sender_->continueNow();
        if (++interim > kMaxInterim) return Failure{"net/http: too many 1xx informational responses"};
        if (request_.onInterim) request_.onInterim(status.code, header);
        continue;
      }
      if (sender_) sender_->finalArrived();
      return std::nullopt;
    }
  }

  // The answer for the final head: how its body is framed (RFC 9112 6.3);
  // the body takes over the connection.
  Result<std::unique_ptr<Response>> answer(const http::StatusLine& status, http::Header header,
                                           bool* retryable) {
    auto response = std::make_unique<Response>();
    response->status = status.code;
    // "404 Gone Fishing": what follows the code and its one space.
    if (status.status.size() > 4) response->reason = status.status.substr(4);
    response->protoMajor = status.major;
    response->protoMinor = status.minor;
    bool isHead = request_.method == "HEAD";
    bool noBody = isHead || status.code == 204 || status.code == 304 || status.code == 101;
    bool keepAlive = status.major == 1 && status.minor >= 1 ? !http::hasToken(header.value("Connection"), "close")
                                                            : http::hasToken(header.value("Connection"), "keep-alive");
    if (status.code == 101 || nothingWritten_) keepAlive = false;

    bool chunked = false;
    auto te = header.values("Transfer-Encoding");
    if (!te.empty() && !(status.major == 1 && status.minor == 0)) {
      std::string joined;
      for (const auto& v : te) joined += (joined.empty() ? "" : ",") + v;
      if (!equalFold(trimHttpSpace(joined), "chunked"))
        return fail({"net/http: unsupported transfer encoding: " + quote(joined)}, retryable);
      chunked = true;
      header.del("Transfer-Encoding");
      header.del("Content-Length");  // RFC 9112 6.3: chunked wins over a length
    }
    int64_t length = -1;
    if (!chunked) {
      for (const auto& v : header.values("Content-Length")) {
        int64_t n = 0;
        if (!http::parseContentLength(trimHttpSpace(v), n, 18))
          return fail({"net/http: bad Content-Length " + quote(v)}, retryable);
        if (length >= 0 && n != length)
          return fail({"net/http: message cannot contain multiple Content-Length headers"}, retryable);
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

    // The exchange hooks the cancellation before this step lets it go: one
    // that fires in between interrupts the stream twice, which is harmless.
    auto body = std::make_unique<Http1Exchange>(conn_.shared_from_this(), std::move(sender_), request_.cancel,
                                                keepAlive);
    hook_.reset();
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
    if (gzip_) undoRequestedGzip(*response);
    return response;
  }

  // Stops the body task and tells why the exchange failed.
  Error fail(Failure failure, bool* retryable) {
    if (sender_) {
      stream_.interrupt();
      sender_->join();
      if (sender_->failure().bodyRead) failure.text = sender_->failure().text;
    }
    if (cancelled(request_)) failure.text = kCanceled;
    if (retryable)
      *retryable = reused_ && !failure.anyAnswerByte && !hasBody_ && (nothingWritten_ || isReplayable(request_));
    return Error(std::move(failure.text));
  }

 private:
  // Appends to the head what of the body the local client has sent already
  // (reads that do not wait); the number of bytes.
  Result<int64_t> appendAvailableBody(std::string& head) {
    size_t want = static_cast<size_t>(std::min<int64_t>(request_.contentLength, kWithHead));
    want = std::min(want, request_.body->available());
    if (want == 0) return int64_t{0};
    size_t headLen = head.size();
    head.resize(headLen + want);
    size_t got = 0;
    while (got < want) {
      auto n = request_.body->read(head.data() + headLen + got, want - got);
      if (!n) return *n.error().message() ? n.error() : Error("http: request body read failed");
      if (*n == 0) return Error(shortBodyText(request_.contentLength, static_cast<int64_t>(got)));
      got += *n;
    }
    return static_cast<int64_t>(got);
  }

  Http1Connection& conn_;
  const OutboundRequest& request_;
  net::ByteStream& stream_;
  bool reused_;
  bool hasBody_;
  bool gzip_ = false;
  bool expectWait_ = false;
  bool nothingWritten_ = false;
  std::string writeError_;
  std::optional<CancelHook<InterruptStream>> hook_;
  std::unique_ptr<BodySender> sender_;
};

Http1Connection::Http1Connection(std::unique_ptr<net::ByteStream> stream, ExchangeSettings settings,
                                 std::weak_ptr<ConnectionHome> home)
    : stream_(std::move(stream)), reader_(*stream_, 16 * 1024), settings_(std::move(settings)), home_(std::move(home)) {}

Http1Connection::~Http1Connection() { stream_->close(); }

bool Http1Connection::canTakeNewRequest() const {
  if (busy_.load(std::memory_order_acquire) || !reader_.buffered().empty()) return false;
  int fd = stream_->fd();
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  // Readable while idle: the server closed it, or sent bytes nobody asked for.
  return ::poll(&p, 1, 0) == 0;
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

int continueWaitMs(const OutboundRequest& request, int waitMs) {
  bool hasBody = request.body != nullptr && request.contentLength != 0;
  return hasBody && waitMs > 0 && http::hasToken(request.header.value("Expect"), "100-continue") ? waitMs : 0;
}

bool isReplayable(const OutboundRequest& request) {
  const std::string& m = request.method;
  if (m.empty() || m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE") return true;
  return request.header.has("Idempotency-Key") || request.header.has("X-Idempotency-Key");
}

Result<std::unique_ptr<Response>> Http1Connection::exchange(const OutboundRequest& request, bool* retryable) {
  if (retryable) *retryable = false;
  Http1Send send(*this, request);
  if (cancelled(request)) return Error(kCanceled);
  if (auto written = send.writeRequest(); !written) return written.error();
  http::StatusLine status;
  http::Header header;
  if (auto failure = send.readFinalHead(status, header)) return send.fail(std::move(*failure), retryable);
  return send.answer(status, std::move(header), retryable);
}

}  // namespace brindlow::transport
