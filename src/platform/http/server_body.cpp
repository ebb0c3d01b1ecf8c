#include "platform/http/server_body.h"

#include <algorithm>

#include "platform/http/connection_internal.h"
#include "platform/http/response.h"

namespace brindlow::http {

namespace {

// Unread request body the server reads and drops to keep a connection.
constexpr int64_t kMaxPostHandlerRead = 256 << 10;

}  // namespace

Result<size_t> ServerBody::read(void* buf, size_t len) {
  {
    std::lock_guard lock(mu_);
    if (sawEnd_) return size_t{0};
  }
  // Not under mu_: the response lock comes first when the head goes out and
  // drops the rest of the body.
  response_.maybeWriteContinue();
  std::unique_lock lock(mu_);
  Result<size_t> n = readLocked(buf, len);
  lock.unlock();
  conn_.fireFailure();
  return n;
}

size_t ServerBody::available() {
  std::lock_guard lock(mu_);
  if (sawEnd_ || error_) return 0;
  return inner_->available();
}

void ServerBody::markEnd() {
  if (sawEnd_) return;
  sawEnd_ = true;
  conn_.startWatch();
}

Result<size_t> ServerBody::readLocked(void* buf, size_t len) {
  if (sawEnd_) return size_t{0};
  if (error_) return *error_;
  auto n = inner_->read(buf, len);
  if (!n) {
    error_ = n.error();
    failed_ = true;
    conn_.noteFailure();
    return n;
  }
  if (length_) left_ = length_->remaining();
  if ((*n == 0 && len > 0) || (length_ && length_->remaining() == 0)) markEnd();
  return n;
}

BodyRest ServerBody::dropLocked(int64_t limit) {
  char buf[4096];
  int64_t dropped = 0;
  while (!sawEnd_ && dropped < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, limit - dropped));
    auto n = readLocked(buf, want);
    if (!n) return BodyRest::Failed;
    dropped += static_cast<int64_t>(*n);
  }
  return sawEnd_ ? BodyRest::Done : BodyRest::TooBig;
}

BodyRest ServerBody::drainBeforeHead() {
  if (sawEnd_) return BodyRest::Done;
  if (failed_) return BodyRest::Failed;
  if (length_ && left_ >= kMaxPostHandlerRead) return BodyRest::TooBig;
  std::lock_guard lock(mu_);
  if (sawEnd_) return BodyRest::Done;
  if (error_) return BodyRest::Failed;
  if (length_ && length_->remaining() >= kMaxPostHandlerRead) return BodyRest::TooBig;
  return dropLocked(kMaxPostHandlerRead + 1);
}

BodyAfterResponse ServerBody::closeAfterResponse(bool closing, bool continueUnsent) {
  std::lock_guard lock(mu_);
  if (sawEnd_) return BodyAfterResponse::Clean;
  if (error_) return BodyAfterResponse::Failed;
  // A client waiting for "100 Continue" may never send the body.
  if (continueUnsent) return BodyAfterResponse::Skipped;
  // The connection closes anyway: waiting for the rest gains nothing, but
  // the client may still be sending it.
  if (closing) return BodyAfterResponse::GivenUp;
  if (length_ && length_->remaining() > kMaxPostHandlerRead) return BodyAfterResponse::GivenUp;
  switch (dropLocked(kMaxPostHandlerRead)) {
    case BodyRest::Done: return BodyAfterResponse::Clean;
    case BodyRest::TooBig: return BodyAfterResponse::GivenUp;
    case BodyRest::Failed: return BodyAfterResponse::Failed;
  }
  return BodyAfterResponse::Failed;
}

bool ServerBody::dropUpTo(int64_t limit) {
  char buf[4096];
  int64_t total = 0;
  for (;;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, limit + 1 - total));
    auto n = read(buf, want);
    if (!n || *n == 0) return true;
    total += static_cast<int64_t>(*n);
    if (total > limit) return false;
  }
}

}  // namespace brindlow::http
