#pragma once
// Certificate rotation of the ordinary chain for a file-backed client
// certificate: the rotation step that every
// handshake asking for a certificate runs, and the rotation controller that
// runs it at once and then every 300 s, retrying failures after the rate
// limiter's delay.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "platform/base/error.h"
#include "platform/net/client_certificate.h"
#include "platform/transport/cert_file_cache.h"
#include "platform/transport/connection_tracker.h"

namespace brindlow::transport {

// The delay before a failed check runs again: the larger of a per-check
// delay (5 ms, doubling after each failure, at most 1,000 s) and an overall
// token bucket (10 checks per second, a burst of 100).
struct RotationRetrySettings {
  std::chrono::steady_clock::duration baseDelay = std::chrono::milliseconds(5);
  std::chrono::steady_clock::duration maxDelay = std::chrono::seconds(1000);
  double perSecond = 10;
  double burst = 100;
};

class RotationRateLimiter {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  using Settings = RotationRetrySettings;

  explicit RotationRateLimiter(Settings settings = Settings(), TimePoint now = std::chrono::steady_clock::now());

  // The delay for the next retry, counting one more failure.
  Duration when(TimePoint now);
  // A check succeeded: the per-check delay starts again at the base.
  void forget();

 private:
  Settings settings_;
  int failures_ = 0;
  double tokens_;
  TimePoint last_;
};

struct RotationTiming {
  std::chrono::steady_clock::duration period = std::chrono::seconds(300);
  RotationRetrySettings retry;
};

class CertRotation {
 public:
  using Timing = RotationTiming;

  CertRotation(std::shared_ptr<CertFileCache> files, std::shared_ptr<ConnectionTracker> tracker);
  // Stops the controller, if started, and waits for it.
  ~CertRotation();
  CertRotation(const CertRotation&) = delete;
  CertRotation& operator=(const CertRotation&) = delete;

  // The rotation step: the certificate-file cache's pair becomes the one in
  // use unless it equals it; when it replaces an earlier one, every tracked
  // connection is closed. An error leaves the one in use alone.
  Result<std::shared_ptr<const net::ClientCertificate>> step();

  // Starts the controller: a check at once, then one every period; a failed
  // check makes the unhandled-error report "key failed with : <cause>" and
  // runs again after the rate limiter's delay.
  void startController(Timing timing = Timing());

  // The certificate in use (null before the first good step), for tests.
  std::shared_ptr<const net::ClientCertificate> current() const;

 private:
  void runController(Timing timing);

  const std::shared_ptr<CertFileCache> files_;
  const std::shared_ptr<ConnectionTracker> tracker_;
  mutable std::shared_mutex certMu_;
  std::shared_ptr<const net::ClientCertificate> current_;

  std::mutex controllerMu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread controller_;
};

}  // namespace brindlow::transport
