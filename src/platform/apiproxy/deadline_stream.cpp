#include "platform/apiproxy/deadline_stream.h"

#include <atomic>
#include <mutex>

#include "platform/apiproxy/flush_timer.h"

namespace brindlow::apiproxy {

// Shared with the timer entry, which may fire after the stream is gone.
struct DeadlineStream::State {
  std::mutex mu;
  net::ByteStream* inner;  // null once the stream is closed or destroyed
  std::atomic<bool> expired{false};

  explicit State(net::ByteStream* s) : inner(s) {}
};

DeadlineStream::DeadlineStream(std::unique_ptr<net::ByteStream> inner)
    : inner_(std::move(inner)), state_(std::make_shared<State>(inner_.get())) {}

DeadlineStream::~DeadlineStream() {
  std::lock_guard lock(state_->mu);
  state_->inner = nullptr;
}

void DeadlineStream::setDeadline(std::chrono::steady_clock::time_point when) {
  TimerQueue::instance().schedule(when, [weak = std::weak_ptr<State>(state_)] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mu);
    if (!s->inner) return;
    s->expired.store(true);
    s->inner->interrupt();
  });
}

void DeadlineStream::close() {
  {
    std::lock_guard lock(state_->mu);
    state_->inner = nullptr;
  }
  inner_->close();
}

bool DeadlineStream::expired() const { return state_->expired.load(); }

Error DeadlineStream::timeout(const char* op) const {
  return Error(ErrorCode::Timeout, std::string(op) + " tcp " + inner_->remoteAddress() + ": i/o timeout");
}

Result<size_t> DeadlineStream::read(void* buf, size_t len) {
  if (expired()) return timeout("read");
  auto n = inner_->read(buf, len);
  // An interrupted socket reads as its end: only the deadline tells them apart.
  if ((!n || *n == 0) && expired()) return timeout("read");
  return n;
}

Result<void> DeadlineStream::writeAll(const void* buf, size_t len) {
  if (expired()) return timeout("write");
  auto written = inner_->writeAll(buf, len);
  if (!written && expired()) return timeout("write");
  return written;
}

}  // namespace brindlow::apiproxy
