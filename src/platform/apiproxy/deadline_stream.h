#pragma once
// A byte stream with a deadline: from the deadline on, its reads and writes
// fail with "i/o timeout" (ErrorCode::Timeout), and one blocked at that
// moment is woken.

#include <chrono>
#include <memory>
#include <string>

#include "platform/net/stream.h"

namespace brindlow::apiproxy {

class DeadlineStream : public net::ByteStream {
 public:
  explicit DeadlineStream(std::unique_ptr<net::ByteStream> inner);
  ~DeadlineStream() override;
  DeadlineStream(const DeadlineStream&) = delete;
  DeadlineStream& operator=(const DeadlineStream&) = delete;

  // Arms the deadline once; the process-wide timer task interrupts the
  // stream when it passes.
  void setDeadline(std::chrono::steady_clock::time_point when);

  Result<size_t> read(void* buf, size_t len) override;
  Result<void> writeAll(const void* buf, size_t len) override;
  void closeWrite() override { inner_->closeWrite(); }
  void interrupt() override { inner_->interrupt(); }
  void close() override;
  int fd() const override { return inner_->fd(); }
  std::string remoteAddress() const override { return inner_->remoteAddress(); }

 private:
  struct State;
  bool expired() const;
  Error timeout(const char* op) const;

  std::unique_ptr<net::ByteStream> inner_;
  std::shared_ptr<State> state_;
};

}  // namespace brindlow::apiproxy
