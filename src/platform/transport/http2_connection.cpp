#include "platform/transport/http2_connection.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/quote.h"
#include "platform/http/message_head.h"
#include "platform/transport/body_workers.h"
#include "platform/transport/gzip_body.h"
#include "platform/transport/http1_connection.h"
#include "platform/transport/http2_headers.h"

namespace brindlow::transport {

namespace {

using Clock = std::chrono::steady_clock;

// Receive windows: per stream, so that what a slow local reader leaves unread
// stops only its own stream. A stream's window bounds what it holds, so it is
// kept at 1 MiB: with many large answers at once (a few connections, each
// with its own reader) 4 MiB windows doubled the peak memory for no gain in
// throughput on the benchmarks. The connection window is handed back as bytes arrive
// (each stream's window bounds what is held), a stream's as its reader drains.
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 16 << 20;
// The largest answer header section we accept, as over HTTP/1.1.
constexpr uint32_t kMaxHeaderListSize = 10 << 20;
// Until the server's SETTINGS arrive, assume the common limit.
constexpr uint32_t kDefaultPeerMaxStreams = 100;
constexpr size_t kReadChunk = 64 << 10;
// What one mem_recv call takes: the session's lock is let go between pieces,
// so requesting tasks need not wait for a whole read to be parsed.
constexpr size_t kRecvPiece = 16 << 10;
constexpr size_t kWriteBatch = 64 << 10;
// A body reader hands its stream's window back in pieces of this size (or
// when it has read all that arrived), not after every read.
constexpr size_t kConsumeBatch = 64 << 10;
// Request body bytes queued per stream ahead of the DATA frames.
constexpr size_t kRequestBodyQueue = 256 << 10;
constexpr size_t kRequestBodyChunk = 32 << 10;

const char* const kConnectionClosed = "http2: client connection closed";
const char* const kConnectionLost = "http2: client connection lost";
// The same text as the HTTP/1.1 connections give a cancelled exchange.
const char* const kCanceled = "net/http: request canceled";
// Interim answers before the final one, at most; as over HTTP/1.1.
constexpr int kMaxInterim = 10;
const char* const kTooManyInterim = "net/http: too many 1xx informational responses";

std::string errorCodeName(uint32_t code) { return nghttp2_http2_strerror(code); }

// Bytes held in a string and handed out from an offset; the consumed front
// is dropped once it is the larger part, so appends stay amortised O(1).
struct ByteQueue {
  std::string bytes;
  size_t offset = 0;

  size_t size() const { return bytes.size() - offset; }
  bool empty() const { return size() == 0; }
  void append(const void* data, size_t len) { bytes.append(static_cast<const char*>(data), len); }
  size_t take(void* out, size_t len) {
    size_t n = std::min(len, size());
    std::memcpy(out, bytes.data() + offset, n);
    offset += n;
    if (offset == bytes.size()) {
      bytes.clear();
      offset = 0;
    } else if (offset > (64u << 10) && offset * 2 > bytes.size()) {
      bytes.erase(0, offset);
      offset = 0;
    }
    return n;
  }
  void clear() {
    bytes.clear();
    bytes.shrink_to_fit();
    offset = 0;
  }
};

// One exchange. Two halves with a lock each: what the session side (the
// reader inside mem_recv, the writers inside mem_send) keeps is guarded by
// the connection's lock; what it hands to the requesting task and the
// answer's reader is guarded by the stream's own lock, so reading a body
// never waits for the connection's reader. The connection's lock is taken
// before a stream's, never the other way round.
struct Stream {
  int32_t id = 0;

  // --- Under the connection's lock. ---
  // Request body, filled by its pump, drained into DATA frames; sendCv wakes
  // the pump when there is room or the stream is over.
  ByteQueue send;
  bool sendEnd = false;
  std::condition_variable sendCv;
  // Header block being received.
  http::Header block;
  int blockStatus = 0;
  size_t blockBytes = 0;
  int interimCount = 0;
  bool headSeen = false;  // the final head came: a later block is the trailer
  bool gone = false;      // gone from the session (or never made it there)
  bool resetSent = false;
  std::string pendingError;  // why the session is about to close the stream
  // The server did not process the request (REFUSED_STREAM before any
  // answer, or above the last stream of a GOAWAY), or it never went out.
  // Set before the stream closes; the requesting task reads them only after
  // it saw closed under mu.
  bool refused = false;
  bool notSent = false;

  // --- Under mu; cv wakes the requesting task (head, interim answers), the
  // body's reader and the request body's pump. ---
  std::mutex mu;
  std::condition_variable cv;
  // Rare: a vector, which costs nothing until used.
  std::vector<std::pair<int, http::Header>> interims;
  // An interim 100 came; it reached the requesting task's callback.
  bool continueCame = false;
  bool continueRelayed = false;
  // The request body's pump: running until it ends; once it began to read
  // the body the request cannot go again; stopPump: no more of it is wanted.
  bool pumping = false;
  bool bodyStarted = false;
  bool stopPump = false;
  std::string bodyError;  // why the request body could not be read
  bool headDone = false;
  bool endedWithHead = false;
  int status = 0;
  http::Header header;
  http::Header trailer;
  ByteQueue received;
  size_t unconsumed = 0;  // read from received, not yet handed back to the window
  bool ended = false;     // END_STREAM seen: received and trailer are complete
  bool closed = false;    // gone from the session
  bool failed = false;    // error holds why the answer cannot complete
  bool dropped = false;   // the reader is gone: arriving DATA is discarded
  std::string error;

  // Fails the answer unless it is complete; under mu.
  void failLocked(const std::string& why) {
    if (!ended && !failed) {
      failed = true;
      error = why;
    }
  }
};

// Everything the I/O tasks, the requesting tasks and answer bodies share.
class ConnState {
 public:
  ConnState(std::unique_ptr<net::ByteStream> stream, const Http2Settings& settings)
      : stream_(std::move(stream)), settings_(settings) {
    if (settings_.pingTimeoutSeconds <= 0) settings_.pingTimeoutSeconds = 15;
  }
  ~ConnState() {
    if (session_) nghttp2_session_del(session_);
  }

  // Builds the session and sends the preface and SETTINGS.
  Result<void> open();
  void readerLoop();
  void writerLoop();

  Result<std::unique_ptr<Response>> roundTrip(const OutboundRequest& request,
                                              const std::shared_ptr<ConnState>& self, bool* retryable);

  // Read without the connection's lock: a pool asks these under its own
  // lock, and must never wait for a connection's.
  bool canTakeNewRequest() const { return usable_.load(std::memory_order_acquire); }
  int activeStreams() const { return activeStreams_.load(std::memory_order_acquire); }
  bool atStreamLimit() const { return atLimit_.load(std::memory_order_acquire); }
  void close() {
    std::lock_guard lock(mu_);
    failLocked(kConnectionClosed);
  }
  // The handle is gone: close now when idle, else once the last stream ends.
  // Returns true when closed now.
  bool orphan() {
    std::lock_guard lock(mu_);
    orphaned_ = true;
    publishLocked();
    if (streams_.empty()) {
      failLocked(kConnectionClosed);
      return true;
    }
    wakeWriterLocked();
    return false;
  }

  // Answer body access.
  Result<size_t> readBody(Stream& s, void* buf, size_t len);
  void dropBody(Stream& s);
  void cancelStream(Stream& s);

 private:
  bool usableLocked() const {
    return !closed_ && !goaway_ && !orphaned_ && nghttp2_session_get_next_stream_id(session_) <= INT32_MAX;
  }
  std::string unusableReasonLocked() const {
    if (goaway_) return goawayText_;
    if (closed_) return closeReason_;
    return "http2: no more stream identifiers on this connection";
  }
  // Publishes what canTakeNewRequest(), activeStreams() and atStreamLimit()
  // tell; called after every change of what they depend on.
  void publishLocked() {
    usable_.store(usableLocked(), std::memory_order_release);
    activeStreams_.store(static_cast<int>(streams_.size()), std::memory_order_release);
    uint32_t limit = kDefaultPeerMaxStreams;
    if (remoteSettingsSeen_ && !closed_)
      limit = nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    atLimit_.store(streams_.size() >= limit, std::memory_order_release);
  }
  void wakeWriterLocked() {
    dirty_ = true;
    writerCv_.notify_one();
  }
  void flushLocked(std::unique_lock<std::mutex>& lock);
  void writeBatchesLocked(std::unique_lock<std::mutex>& lock, std::string& out, size_t limit);
  void failLocked(const std::string& reason);
  void finishStreamLocked(const std::shared_ptr<Stream>& s, const std::string& reason);
  // Wakes the stream's waiters; called after its own lock is let go. Its
  // requesting task and body reader wait on that lock only, never on the
  // connection's, so they may run while the reader goes on parsing.
  static void wake(Stream& s) {
    s.cv.notify_all();
    s.sendCv.notify_all();
  }
  bool checkDoneLocked();
  void resetLocked(Stream& s, uint32_t code);
  std::shared_ptr<Stream> findLocked(int32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void startPump(const std::shared_ptr<ConnState>& self, const std::shared_ptr<Stream>& s, http::BodyReader* body,
                 int64_t length, int continueWaitMs);
  void pumpBody(Stream& s, http::BodyReader* body, int64_t length, int continueWaitMs);
  void sendBody(Stream& s, http::BodyReader* body, int64_t length, int continueWaitMs);
  void failBody(Stream& s, const std::string& why);
  void deliverInterims(const OutboundRequest& request, Stream& s, std::unique_lock<std::mutex>& streamLock);
  void handBack(Stream& s, size_t n);

  // nghttp2 callbacks, run under mu_ from mem_recv / mem_send.
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* user);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len,
                         void* user);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user);
  static int onFrameNotSent(nghttp2_session*, const nghttp2_frame* frame, int code, void* user);
  static int onInvalidFrame(nghttp2_session*, const nghttp2_frame* frame, int code, void* user);
  static int onFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onError(nghttp2_session*, int code, const char* msg, size_t len, void* user);
  static ssize_t readRequestBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                                 nghttp2_data_source* source, void* user);

  mutable std::mutex mu_;
  std::unique_ptr<net::ByteStream> stream_;
  Http2Settings settings_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;

  bool closed_ = false;  // no more I/O; every open stream failed
  std::string closeReason_;
  bool orphaned_ = false;
  bool goaway_ = false;
  std::string goawayText_;
  std::string protocolError_;  // what nghttp2 last said about a bad peer
  bool remoteSettingsSeen_ = false;
  std::atomic<bool> usable_{true};
  std::atomic<int> activeStreams_{0};
  std::atomic<bool> atLimit_{false};

  bool dirty_ = false;    // the session may have frames to send
  bool writing_ = false;  // a task is writing the session's frames: no other may
  std::condition_variable writerCv_;
  bool writerDone_ = false;
  std::condition_variable writerDoneCv_;
  bool streamClosing_ = false;  // the reader closes the byte stream: no interrupt() after

  size_t unconsumedConnection_ = 0;
  Clock::time_point lastRead_ = Clock::now();
  bool pingOutstanding_ = false;
  Clock::time_point pingSent_;
  uint64_t pingCounter_ = 0;
  uint8_t pingPayload_[8] = {};
};

ConnState* stateOf(void* user) { return static_cast<ConnState*>(user); }

Result<void> ConnState::open() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return Error("http2: out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, onFrameNotSent);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cbs, onInvalidFrame);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, onFrameSent);
  nghttp2_session_callbacks_set_error_callback2(cbs, onError);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return Error("http2: out of memory");
  }
  // Stream windows are handed back as readers drain, not as bytes arrive.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_peer_max_concurrent_streams(opt, kDefaultPeerMaxStreams);
  nghttp2_option_set_max_reserved_remote_streams(opt, 0);
  int rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return Error(std::string("http2: ") + nghttp2_strerror(rv));

  nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
  };
  rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, sizeof entries / sizeof entries[0]);
  if (rv == 0) rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  if (rv != 0) return Error(std::string("http2: ") + nghttp2_strerror(rv));

  std::string preface;
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return Error(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
    if (n == 0) break;
    preface.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  if (auto sent = stream_->writeAll(preface.data(), preface.size()); !sent) {
    stream_->close();
    if (*sent.error().message() == '\0') return Error("http2: sending the connection preface failed");
    return sent.error();
  }
  lastRead_ = Clock::now();
  return {};
}

// Ends the connection: every stream that has not received its whole answer
// fails with reason, and both I/O tasks stop.
void ConnState::failLocked(const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  closeReason_ = reason;
  // Published before the streams are woken: a requesting task that sees its
  // exchange fail must also see the connection unusable.
  publishLocked();
  for (auto& [id, s] : streams_) finishStreamLocked(s, reason);
  streams_.clear();
  publishLocked();
  writerCv_.notify_all();
  if (!streamClosing_) stream_->interrupt();
}

void ConnState::finishStreamLocked(const std::shared_ptr<Stream>& s, const std::string& reason) {
  s->gone = true;
  {
    std::lock_guard streamLock(s->mu);
    s->closed = true;
    // What is known about this stream says more than the connection's fate.
    s->failLocked(s->pendingError.empty() ? reason : s->pendingError);
  }
  wake(*s);
}

// Stops the connection once nothing more can happen on it. True when closed.
bool ConnState::checkDoneLocked() {
  if (closed_) return true;
  if (orphaned_ && streams_.empty()) {
    failLocked(kConnectionClosed);
    return true;
  }
  if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
    // Both sides said GOAWAY (or the session gave up on the peer) and no
    // stream is left that could still complete.
    std::string reason = goaway_ ? goawayText_ : protocolError_;
    if (reason.empty()) reason = "http2: connection terminated";
    failLocked(reason);
    return true;
  }
  return false;
}

void ConnState::resetLocked(Stream& s, uint32_t code) {
  if (s.gone || s.resetSent || closed_) return;
  s.resetSent = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
  s.sendCv.notify_all();  // a pump waiting for room stops
  wakeWriterLocked();
}

void ConnState::readerLoop() {
  std::vector<uint8_t> buf(kReadChunk);
  for (;;) {
    auto n = stream_->read(buf.data(), buf.size());
    std::unique_lock lock(mu_);
    if (closed_) break;
    if (!n || *n == 0) {
      std::string reason;
      if (n) {
        reason = goaway_ ? goawayText_ : "unexpected EOF";
      } else {
        reason = *n.error().message() ? n.error().message() : "http2: reading from the server failed";
      }
      failLocked(reason);
      break;
    }
    lastRead_ = Clock::now();
    bool stop = false;
    for (size_t at = 0; at < *n && !stop;) {
      if (at > 0) {
        lock.unlock();
        lock.lock();
        if (closed_) break;
      }
      size_t piece = std::min(kRecvPiece, *n - at);
      ssize_t rv = nghttp2_session_mem_recv(session_, buf.data() + at, piece);
      at += piece;
      if (unconsumedConnection_ > 0 && !closed_) {
        nghttp2_session_consume_connection(session_, unconsumedConnection_);
        unconsumedConnection_ = 0;
      }
      if (rv < 0) {
        std::string reason = protocolError_;
        if (reason.empty()) reason = std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv));
        failLocked(reason);
        stop = true;
      }
    }
    if (closed_) break;
    if (!stop) {
      if (nghttp2_session_want_write(session_)) wakeWriterLocked();
      stop = checkDoneLocked();
    }
    if (stop) break;
  }
  // A writer may still be inside a write: the stream is closed only after
  // the writer task has stopped and no requesting task writes.
  std::unique_lock lock(mu_);
  writerCv_.notify_all();
  writerDoneCv_.wait(lock, [this] { return writerDone_ && !writing_; });
  streamClosing_ = true;
  lock.unlock();
  stream_->close();
}

// Writes the session's frames in batches until it has none; under the lock,
// which is let go for each write. The caller has set writing_.
void ConnState::writeBatchesLocked(std::unique_lock<std::mutex>& lock, std::string& out, size_t limit) {
  size_t written = 0;
  // closed_ is checked before every use of the session: while we wrote,
  // another task may have ended the connection and let its streams go.
  while (!closed_ && written < limit) {
    out.clear();
    while (out.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        failLocked(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
        break;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (closed_ || out.empty()) break;
    lock.unlock();
    auto sent = stream_->writeAll(out.data(), out.size());
    lock.lock();
    if (!sent) {
      failLocked(*sent.error().message() ? sent.error().message() : "http2: writing to the server failed");
      break;
    }
    written += out.size();
  }
}

// Sends what the session has queued from the calling (requesting) task when
// no other write is under way, so that a request's HEADERS go out without a
// hop through the writer task. One batch at most: what is left (other
// streams' bulk, a write that would wait) is the writer task's.
void ConnState::flushLocked(std::unique_lock<std::mutex>& lock) {
  if (closed_) return;
  if (writing_) {
    dirty_ = true;  // the task writing looks again before it stops
    return;
  }
  writing_ = true;
  thread_local std::string out;
  writeBatchesLocked(lock, out, kWriteBatch);
  if (out.capacity() > 2 * kWriteBatch) std::string().swap(out);
  writing_ = false;
  if (closed_) {
    writerDoneCv_.notify_all();  // the reader may wait for this write to end
  } else if (dirty_ || nghttp2_session_want_write(session_)) {
    wakeWriterLocked();
  }
}

void ConnState::writerLoop() {
  std::string out;
  out.reserve(kWriteBatch);
  std::unique_lock lock(mu_);
  while (!closed_) {
    if (dirty_ && !writing_) {
      dirty_ = false;
      writing_ = true;
      writeBatchesLocked(lock, out, SIZE_MAX);
      writing_ = false;
      if (closed_) break;
      checkDoneLocked();
      continue;
    }
    // Health check: a PING after a quiet spell; no answer in time means the
    // peer (or the path to it) is gone.
    Clock::time_point deadline = Clock::time_point::max();
    if (settings_.readIdleTimeoutSeconds > 0) {
      Clock::time_point now = Clock::now();
      if (pingOutstanding_) {
        deadline = pingSent_ + std::chrono::seconds(settings_.pingTimeoutSeconds);
        if (now >= deadline) {
          failLocked(kConnectionLost);
          break;
        }
      } else {
        deadline = lastRead_ + std::chrono::seconds(settings_.readIdleTimeoutSeconds);
        if (now >= deadline) {
          ++pingCounter_;
          std::memcpy(pingPayload_, &pingCounter_, sizeof pingPayload_);
          nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, pingPayload_);
          pingOutstanding_ = true;
          pingSent_ = now;
          dirty_ = true;
          continue;
        }
      }
    }
    if (deadline == Clock::time_point::max()) {
      writerCv_.wait(lock);
    } else {
      writerCv_.wait_until(lock, deadline);
    }
  }
  writerDone_ = true;
  writerDoneCv_.notify_all();
}

int ConnState::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto s = stateOf(user)->findLocked(frame->hd.stream_id);
  if (!s) return 0;
  s->block.clear();
  s->blockStatus = 0;
  s->blockBytes = 0;
  return 0;
}

int ConnState::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                        const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto s = stateOf(user)->findLocked(frame->hd.stream_id);
  if (!s) return 0;
  // RFC 9113 6.5.2: each field counts its name, value and 32 bytes.
  s->blockBytes += namelen + valuelen + 32;
  if (s->blockBytes > kMaxHeaderListSize) {
    s->pendingError = "http2: answer header section larger than " + std::to_string(kMaxHeaderListSize) + " bytes";
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    // Three digits: checked by the session before it calls us.
    int status = 0;
    for (char c : v) status = status * 10 + (c - '0');
    s->blockStatus = status;
  } else if (!n.empty() && n[0] != ':') {
    s->block.add(n, v);
  }
  return 0;
}

int ConnState::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  ConnState* c = stateOf(user);
  switch (frame->hd.type) {
    case NGHTTP2_DATA: {
      if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) break;
      if (auto s = c->findLocked(frame->hd.stream_id)) {
        {
          std::lock_guard streamLock(s->mu);
          s->ended = true;
        }
        wake(*s);
      }
      break;
    }
    case NGHTTP2_HEADERS: {
      auto s = c->findLocked(frame->hd.stream_id);
      if (!s) break;
      bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
      std::unique_lock streamLock(s->mu);
      if (!s->headSeen) {
        if (s->interimCount > kMaxInterim) {
          s->block.clear();  // failed already; the reset is on its way
          break;
        }
        if (s->blockStatus >= 100 && s->blockStatus < 200) {
          if (++s->interimCount > kMaxInterim) {
            // Fails the exchange as over HTTP/1.1; the stream is reset.
            s->block.clear();
            s->failLocked(kTooManyInterim);
            streamLock.unlock();
            c->resetLocked(*s, NGHTTP2_CANCEL);
            wake(*s);
            break;
          }
          if (s->blockStatus == 100) s->continueCame = true;
          s->interims.emplace_back(s->blockStatus, std::move(s->block));
        } else {
          s->status = s->blockStatus;
          s->header = std::move(s->block);
          s->headSeen = true;
          s->headDone = true;
          s->endedWithHead = end;
        }
      } else {
        for (const auto& [name, value] : s->block.fields()) s->trailer.add(name, value);
      }
      s->block.clear();
      if (end) s->ended = true;
      streamLock.unlock();
      wake(*s);
      break;
    }
    case NGHTTP2_RST_STREAM: {
      auto s = c->findLocked(frame->hd.stream_id);
      if (s && s->pendingError.empty())
        s->pendingError = "http2: server reset stream " + std::to_string(frame->hd.stream_id) + ": " +
                          errorCodeName(frame->rst_stream.error_code);
      if (s && !s->headSeen && frame->rst_stream.error_code == NGHTTP2_REFUSED_STREAM) s->refused = true;
      break;
    }
    case NGHTTP2_GOAWAY: {
      const nghttp2_goaway& g = frame->goaway;
      c->goaway_ = true;
      c->goawayText_ = "http2: server sent GOAWAY (last stream " + std::to_string(g.last_stream_id) + ", " +
                       errorCodeName(g.error_code) + ")";
      if (g.opaque_data_len > 0)
        c->goawayText_ += ": " + quote(std::string_view(reinterpret_cast<const char*>(g.opaque_data),
                                                        g.opaque_data_len));
      // Streams above the last one the server took were not processed; the
      // session closes them next.
      for (auto& [id, s] : c->streams_) {
        if (id <= g.last_stream_id) continue;
        if (s->pendingError.empty()) s->pendingError = c->goawayText_;
        if (!s->headSeen) s->refused = true;
      }
      break;
    }
    case NGHTTP2_PING:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) &&
          std::memcmp(frame->ping.opaque_data, c->pingPayload_, sizeof c->pingPayload_) == 0)
        c->pingOutstanding_ = false;
      break;
    case NGHTTP2_SETTINGS:
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) c->remoteSettingsSeen_ = true;
      break;
    default:
      break;
  }
  c->publishLocked();
  return 0;
}

int ConnState::onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  ConnState* c = stateOf(user);
  c->unconsumedConnection_ += len;
  auto s = c->findLocked(id);
  if (!s) return 0;
  bool wasEmpty = false;
  {
    std::lock_guard streamLock(s->mu);
    if (s->dropped) return 0;
    wasEmpty = s->received.empty();
    s->received.append(data, len);
  }
  // A reader waits only while the queue is empty: wake it once per refill,
  // not for every DATA frame.
  if (wasEmpty) wake(*s);
  return 0;
}

int ConnState::onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
  ConnState* c = stateOf(user);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  auto s = it->second;
  c->streams_.erase(it);
  c->publishLocked();
  std::string reason = s->pendingError;
  if (reason.empty()) {
    reason = "http2: stream " + std::to_string(id) + " closed before the answer ended";
    if (code != NGHTTP2_NO_ERROR) reason += " (" + errorCodeName(code) + ")";
  }
  c->finishStreamLocked(s, reason);
  return 0;
}

int ConnState::onFrameNotSent(nghttp2_session*, const nghttp2_frame* frame, int code, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  ConnState* c = stateOf(user);
  auto it = c->streams_.find(frame->hd.stream_id);
  if (it == c->streams_.end()) return 0;
  auto s = it->second;
  c->streams_.erase(it);
  c->publishLocked();
  s->refused = true;
  s->notSent = true;
  std::string reason = c->goaway_ ? c->goawayText_ : c->protocolError_;
  if (reason.empty()) reason = std::string("http2: request not sent: ") + nghttp2_strerror(code);
  c->finishStreamLocked(s, reason);
  return 0;
}

int ConnState::onInvalidFrame(nghttp2_session*, const nghttp2_frame* frame, int code, void* user) {
  ConnState* c = stateOf(user);
  std::string text = std::string("http2: invalid frame from server: ") + nghttp2_strerror(code);
  if (frame->hd.stream_id != 0) {
    if (auto s = c->findLocked(frame->hd.stream_id); s && s->pendingError.empty()) s->pendingError = text;
  } else {
    c->protocolError_ = text;
  }
  return 0;
}

int ConnState::onFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  ConnState* c = stateOf(user);
  // Our GOAWAY with an error: the session gave up on the peer's frames.
  if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR && c->protocolError_.empty())
    c->protocolError_ = "http2: connection error from the server's frames: " + errorCodeName(frame->goaway.error_code);
  return 0;
}

int ConnState::onError(nghttp2_session*, int, const char* msg, size_t len, void* user) {
  stateOf(user)->protocolError_ = "http2: " + std::string(msg, len);
  return 0;
}

ssize_t ConnState::readRequestBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                   nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  if (s->send.empty()) {
    if (s->sendEnd) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t n = s->send.take(buf, length);
  if (s->send.empty() && s->sendEnd) *flags |= NGHTTP2_DATA_FLAG_EOF;
  s->sendCv.notify_all();
  return static_cast<ssize_t>(n);
}

// The request body goes from a body worker, so that the requesting task
// sees interim and early answers while the body waits on the local client.
// With no worker to be had, it goes from the requesting task, before the
// answer is looked at.
void ConnState::startPump(const std::shared_ptr<ConnState>& self, const std::shared_ptr<Stream>& s,
                          http::BodyReader* body, int64_t length, int continueWaitMs) {
  {
    std::lock_guard streamLock(s->mu);
    s->pumping = true;
  }
  if (!runBodyTask([self, s, body, length, continueWaitMs] { self->pumpBody(*s, body, length, continueWaitMs); }))
    pumpBody(*s, body, length, continueWaitMs);
}

void ConnState::pumpBody(Stream& s, http::BodyReader* body, int64_t length, int continueWaitMs) {
  sendBody(s, body, length, continueWaitMs);
  std::lock_guard streamLock(s.mu);
  s.pumping = false;
  s.cv.notify_all();
}

// Copies the request body into the stream's queue (so that a slow local
// client never holds up the connection's I/O) until it ends, the stream is
// over or no more of it is wanted. The body is not touched after that.
void ConnState::sendBody(Stream& s, http::BodyReader* body, int64_t length, int continueWaitMs) {
  if (continueWaitMs > 0) {
    std::unique_lock streamLock(s.mu);
    // Answered without being asked for the body: it never goes. A 100 is
    // passed on before the body is read, as reading it may make the local
    // server send a 100 of its own.
    auto unwanted = [&] { return (s.headDone && !s.continueCame) || s.closed || s.failed || s.stopPump; };
    s.cv.wait_for(streamLock, std::chrono::milliseconds(continueWaitMs),
                  [&] { return s.continueRelayed || unwanted(); });
    if (!s.continueRelayed && unwanted()) return;
  }
  std::vector<char> chunk(kRequestBodyChunk);
  const bool known = length > 0;
  int64_t sent = 0;
  for (;;) {
    size_t want = chunk.size();
    if (known) want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), length - sent));
    size_t n = 0;
    if (want > 0) {
      {
        std::lock_guard streamLock(s.mu);
        if (s.stopPump) return;
        s.bodyStarted = true;
      }
      auto got = body->read(chunk.data(), want);
      if (!got) {
        failBody(s, *got.error().message() ? got.error().message() : "http2: reading the request body failed");
        return;
      }
      n = *got;
    }
    if (n == 0 && known && sent < length) {
      failBody(s, "http2: request body ended after " + std::to_string(sent) + " of " + std::to_string(length) +
                      " bytes");
      return;
    }
    std::unique_lock lock(mu_);
    s.sendCv.wait(lock, [&] { return s.gone || s.resetSent || closed_ || s.send.size() < kRequestBodyQueue; });
    // A stream that is over (answered early, reset, connection gone) needs no
    // more body; what happened is told by the answer or its error.
    if (s.gone || s.resetSent || closed_) return;
    if (n > 0) s.send.append(chunk.data(), n);
    if (n == 0) s.sendEnd = true;
    nghttp2_session_resume_data(session_, s.id);
    flushLocked(lock);
    if (n == 0) return;
    sent += static_cast<int64_t>(n);
  }
}

// The request body failed: the exchange fails with why, the server is told
// to stop waiting for the body.
void ConnState::failBody(Stream& s, const std::string& why) {
  {
    std::lock_guard streamLock(s.mu);
    s.bodyError = why;
  }
  {
    std::lock_guard lock(mu_);
    if (!s.gone && s.pendingError.empty()) s.pendingError = why;
    resetLocked(s, NGHTTP2_CANCEL);
  }
  wake(s);
}

// Hands queued interim answers to the requesting task's callback, outside
// the stream's lock: writing them to the local client may block.
void ConnState::deliverInterims(const OutboundRequest& request, Stream& s, std::unique_lock<std::mutex>& streamLock) {
  while (!s.interims.empty()) {
    auto interim = std::move(s.interims.front());
    s.interims.erase(s.interims.begin());
    if (request.onInterim) {
      streamLock.unlock();
      request.onInterim(interim.first, interim.second);
      streamLock.lock();
    }
    if (interim.first == 100 && !s.continueRelayed) {
      s.continueRelayed = true;
      s.cv.notify_all();  // the body's pump may go
    }
  }
}

// Hands n read bytes back to the stream's window.
void ConnState::handBack(Stream& s, size_t n) {
  std::lock_guard lock(mu_);
  if (s.gone || closed_) return;
  nghttp2_session_consume_stream(session_, s.id, n);
  if (nghttp2_session_want_write(session_)) wakeWriterLocked();
}

Result<size_t> ConnState::readBody(Stream& s, void* buf, size_t len) {
  std::unique_lock streamLock(s.mu);
  for (;;) {
    if (!s.received.empty()) {
      size_t n = s.received.take(buf, len);
      // The window is handed back under the connection's lock, so not after
      // every read; but before this reader could wait for more.
      if (!s.closed) {
        s.unconsumed += n;
        if (s.unconsumed >= kConsumeBatch || s.received.empty()) {
          size_t back = s.unconsumed;
          s.unconsumed = 0;
          streamLock.unlock();
          handBack(s, back);
        }
      }
      return n;
    }
    if (s.ended) return size_t{0};
    if (s.failed) return Error(s.error);
    if (len == 0) return size_t{0};
    s.cv.wait(streamLock);
  }
}

void ConnState::dropBody(Stream& s) {
  bool closed = false;
  bool pumping = false;
  {
    std::lock_guard streamLock(s.mu);
    s.dropped = true;
    s.received.clear();
    s.stopPump = true;
    closed = s.closed;
    pumping = s.pumping;
  }
  // Gone from the session already (the whole answer came): nothing to reset.
  if (!closed) {
    std::lock_guard lock(mu_);
    resetLocked(s, NGHTTP2_CANCEL);
  }
  if (!pumping) return;
  // The pump reads the request's body, which is the caller's: it must be done
  // with it. A read it has begun may wait for the local client still.
  std::unique_lock streamLock(s.mu);
  s.cv.notify_all();
  s.cv.wait(streamLock, [&] { return !s.pumping; });
}

void ConnState::cancelStream(Stream& s) {
  {
    std::lock_guard streamLock(s.mu);
    s.failLocked(kCanceled);
  }
  {
    std::lock_guard lock(mu_);
    resetLocked(s, NGHTTP2_CANCEL);
  }
  wake(s);
}

// Resets one stream when its request is cancelled.
struct CancelStream {
  ConnState* conn;
  Stream* stream;
  void operator()() const { conn->cancelStream(*stream); }
};

// The answer body of one stream; dropping it early resets the stream only.
// Made as soon as the stream is: its cancellation hook lives here.
class Http2Body : public ResponseBody {
 public:
  Http2Body(std::shared_ptr<ConnState> conn, std::shared_ptr<Stream> stream, Cancellation* cancel)
      : conn_(std::move(conn)), stream_(std::move(stream)) {
    hook_.emplace(cancel, CancelStream{conn_.get(), stream_.get()});
  }
  ~Http2Body() override {
    // Outside the connection's lock: a firing cancellation callback takes it.
    hook_.reset();
    conn_->dropBody(*stream_);
  }

  Result<size_t> read(void* buf, size_t len) override { return conn_->readBody(*stream_, buf, len); }

  const http::Header& trailer() const override { return stream_->trailer; }

 private:
  std::shared_ptr<ConnState> conn_;
  std::shared_ptr<Stream> stream_;
  std::optional<CancelHook<CancelStream>> hook_;
};

int64_t answerContentLength(const std::string* value) {
  int64_t n = -1;
  if (!value || !http::parseContentLength(*value, n)) return -1;
  return n;
}

Result<std::unique_ptr<Response>> ConnState::roundTrip(const OutboundRequest& request,
                                                       const std::shared_ptr<ConnState>& self, bool* retryable) {
  if (retryable) *retryable = false;
  if (request.cancel && request.cancel->cancelled()) return Error(kCanceled);
  const bool gzip = settings_.requestGzip && shouldRequestGzip(request.method, request.header);
  // Reused by this task's requests: no allocation once they have grown.
  thread_local Http2RequestFields fields;
  thread_local std::vector<nghttp2_nv> nva;
  if (auto built = fields.build(request, gzip); !built) return built.error();
  nva.clear();
  for (const Http2Field& f : fields.fields()) {
    // Copied (names lower-cased) by nghttp2_submit_request.
    nva.push_back({const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(f.name.data())),
                   const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(f.value.data())), f.name.size(),
                   f.value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  const bool hasBody = request.body != nullptr && request.contentLength != 0;

  auto s = std::make_shared<Stream>();
  {
    std::unique_lock lock(mu_);
    if (!usableLocked()) {
      // Nothing went out: another connection may take it.
      if (retryable) *retryable = true;
      return Error("http2: connection not usable for new requests: " + unusableReasonLocked());
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = s.get();
    provider.read_callback = readRequestBody;
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), hasBody ? &provider : nullptr,
                                        nullptr);
    if (id < 0) return Error(std::string("http2: ") + nghttp2_strerror(id));
    s->id = id;
    streams_[id] = s;
    publishLocked();
    flushLocked(lock);
  }

  // Dropped on a failure below: it forgets the cancellation and the stream,
  // and stops the body's pump.
  auto body = std::make_unique<Http2Body>(self, s, request.cancel);

  if (hasBody)
    startPump(self, s, request.body, request.contentLength, continueWaitMs(request, settings_.expectContinueWaitMs));

  std::unique_lock streamLock(s->mu);
  for (;;) {
    deliverInterims(request, *s, streamLock);
    if (s->headDone) break;
    if (!s->bodyError.empty() || s->failed || s->closed) {
      std::string error = !s->bodyError.empty() ? s->bodyError
                          : s->failed           ? s->error
                                                : "http2: stream closed without an answer";
      // No more of the body is read once the request may go elsewhere.
      s->stopPump = true;
      // Unprocessed by the server: it may go again elsewhere, unless part
      // of its body is gone already.
      if (retryable && s->refused && !s->bodyStarted && (s->notSent || isReplayable(request))) *retryable = true;
      streamLock.unlock();
      return Error(error);
    }
    s->cv.wait(streamLock);
  }
  auto response = std::make_unique<Response>();
  response->status = s->status;
  response->protoMajor = 2;
  response->protoMinor = 0;
  // The head is complete and read by no one else: moved, not copied.
  response->header = std::move(s->header);
  response->contentLength = answerContentLength(response->header.get("Content-Length"));
  if (response->contentLength < 0 && s->endedWithHead && request.method != "HEAD") response->contentLength = 0;
  streamLock.unlock();

  response->body = std::move(body);
  if (gzip) undoRequestedGzip(*response);
  return response;
}

class Http2ConnectionImpl : public Http2Connection {
 public:
  explicit Http2ConnectionImpl(std::shared_ptr<ConnState> conn) : conn_(std::move(conn)) {
    writer_ = std::thread([c = conn_] { c->writerLoop(); });
    reader_ = std::thread([c = conn_] { c->readerLoop(); });
  }
  ~Http2ConnectionImpl() override {
    if (conn_->orphan()) {
      reader_.join();
      writer_.join();
    } else {
      // Exchanges still in flight keep the I/O tasks (and what they share)
      // alive; the tasks end with the last of them.
      reader_.detach();
      writer_.detach();
    }
  }

  Result<std::unique_ptr<Response>> roundTrip(const OutboundRequest& request) override {
    return conn_->roundTrip(request, conn_, nullptr);
  }
  Result<std::unique_ptr<Response>> exchange(const OutboundRequest& request, bool* retryable) override {
    return conn_->roundTrip(request, conn_, retryable);
  }
  bool canTakeNewRequest() const override { return conn_->canTakeNewRequest(); }
  int activeStreams() const override { return conn_->activeStreams(); }
  bool atStreamLimit() const override { return conn_->atStreamLimit(); }
  void close() override { conn_->close(); }

 private:
  std::shared_ptr<ConnState> conn_;
  std::thread writer_;
  std::thread reader_;
};

}  // namespace

Result<std::shared_ptr<Http2Connection>> Http2Connection::start(std::unique_ptr<net::ByteStream> stream,
                                                                const Http2Settings& settings) {
  auto conn = std::make_shared<ConnState>(std::move(stream), settings);
  if (auto opened = conn->open(); !opened) return opened.error();
  return std::shared_ptr<Http2Connection>(std::make_shared<Http2ConnectionImpl>(std::move(conn)));
}

}  // namespace brindlow::transport
