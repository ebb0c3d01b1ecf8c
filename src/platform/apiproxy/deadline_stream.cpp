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

bool DeadlineStream::timedOut(const char* op, std::string* error) const {
  if (!state_->expired.load()) return false;
  if (error) *error = std::string(op) + " tcp " + inner_->remoteAddress() + ": i/o timeout";
  return true;
}

ssize_t DeadlineStream::read(void* buf, size_t len, std::string* error) {
  if (timedOut("read", error)) return -1;
  ssize_t n = inner_->read(buf, len, error);
  // An interrupted socket reads as its end: only the deadline tells them apart.
  if (n <= 0 && timedOut("read", error)) return -1;
  return n;
}

bool DeadlineStream::writeAll(const void* buf, size_t len, std::string* error) {
  if (timedOut("write", error)) return false;
  if (inner_->writeAll(buf, len, error)) return true;
  timedOut("write", error);
  return false;
}

}  // namespace brindlow::apiproxy
