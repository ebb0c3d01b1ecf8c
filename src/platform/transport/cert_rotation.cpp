/*
 * Decides when the rotation check runs and applies its result. The rate limiter turns a run of
 * failures into a retry delay. The rotation step swaps in the cache's pair, closing tracked
 * connections when it replaces an earlier one. The controller thread loops under controllerMu_,
 * sleeping on wake_ until the periodic or retry deadline, and runs the step with that lock
 * released. The destructor sets stopping_, wakes the loop and joins it.
 */
#include "platform/transport/cert_rotation.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/log/log.h"

namespace brindlow::transport {

// ---- rate limiter ----

RotationRateLimiter::RotationRateLimiter(Settings settings, TimePoint now)
    : settings_(settings), tokens_(settings.burst), last_(now) {}

RotationRateLimiter::Duration RotationRateLimiter::when(TimePoint now) {
  // Per check: base * 2^failures, capped.
  double backoff = std::chrono::duration<double>(settings_.baseDelay).count() * std::pow(2.0, failures_);
  double cap = std::chrono::duration<double>(settings_.maxDelay).count();
  ++failures_;
  double perCheck = std::min(backoff, cap);

  // Overall: a token bucket; a reservation may take it below zero, and the
  // wait is the time until the bucket is back at zero.
  double elapsed = std::chrono::duration<double>(now - last_).count();
  // Refill happens only for positive elapsed time, so a now earlier than last_ neither drains the
  // bucket nor moves last_ back.
  if (elapsed > 0) {
    tokens_ = std::min(settings_.burst, tokens_ + elapsed * settings_.perSecond);
    last_ = now;
  }
  tokens_ -= 1;
  // Example at 10 per second: a bucket going from 0 to -1 waits 0.1 s, and from -4 to -5 waits 0.5
  // s.
  double overall = tokens_ >= 0 ? 0 : -tokens_ / settings_.perSecond;

  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(std::max(perCheck, overall)));
}

void RotationRateLimiter::forget() { failures_ = 0; }

// ---- rotation ----

CertRotation::CertRotation(std::shared_ptr<CertFileCache> files, std::shared_ptr<ConnectionTracker> tracker)
    : files_(std::move(files)), tracker_(std::move(tracker)) {}

CertRotation::~CertRotation() {
  {
    std::lock_guard lock(controllerMu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (controller_.joinable()) controller_.join();
}

Result<std::shared_ptr<const net::ClientCertificate>> CertRotation::step() {
  auto loaded = files_->get();
  if (!loaded) return loaded.error();
  const auto& cert = *loaded;
  bool hadOne;
  {
    std::shared_lock lock(certMu_);
    // The same pointer or an equal pair changes nothing and closes no connection.
    if (current_ && (current_ == cert || current_->sameAs(*cert))) return current_;
    hadOne = current_ != nullptr;
  }
  {
    std::unique_lock lock(certMu_);
    current_ = cert;
  }
  // The first certificate is no rotation: nothing was presented before.
  if (hadOne) tracker_->closeAll();
  return cert;
}

std::shared_ptr<const net::ClientCertificate> CertRotation::current() const {
  std::shared_lock lock(certMu_);
  return current_;
}

void CertRotation::startController(Timing timing) {
  std::lock_guard lock(controllerMu_);
  // A second call is ignored while the thread is joinable, which stays so until the destructor
  // joins it.
  if (controller_.joinable()) return;
  controller_ = std::thread([this, timing] { runController(timing); });
}

void CertRotation::runController(Timing timing) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kNever = Clock::time_point::max();
  RotationRateLimiter limiter(timing.retry, Clock::now());
  Clock::time_point nextPeriodic = Clock::now();
  Clock::time_point retryAt = kNever;  // a failed check's next run
  bool queued = false;
  std::unique_lock lock(controllerMu_);
  while (!stopping_) {
    auto now = Clock::now();
    if (now >= nextPeriodic) {
      queued = true;
      nextPeriodic = now + timing.period;
    }
    if (now >= retryAt) {
      queued = true;
      retryAt = kNever;
    }
    if (!queued) {
      // If no retry is pending, this waits for the periodic deadline. A notify from the destructor
      // ends the wait early, and the loop then sees stopping_.
      wake_.wait_until(lock, std::min(retryAt, nextPeriodic));
      continue;
    }
    queued = false;
    // The step runs without controllerMu_, so the destructor can set stopping_ meanwhile. The flag
    // is seen once the loop comes round again.
    lock.unlock();
    auto checked = step();
    if (checked) {
      limiter.forget();
    } else {
      LOG_UNHANDLED_ERROR(std::string("key failed with : ") + checked.error().message());
    }
    lock.lock();
    // A retry already pending is kept, and the limiter is not charged again. This happens when a
    // periodic check fails before an earlier retry was due.
    if (!checked && retryAt == kNever) {
      now = Clock::now();
      retryAt = now + limiter.when(now);
    }
  }
}

}  // namespace brindlow::transport
