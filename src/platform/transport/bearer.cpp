/*
 * Adds a Bearer token to outgoing requests. The token comes from a file cached under a
 * reader-writer lock, or from a fixed string when there is no file or the file has never yielded a
 * token. A request with its own non-empty Authorization passes through untouched.
 */
#include "platform/transport/bearer.h"

#include <mutex>

#include "platform/base/file.h"
#include "platform/base/quote.h"
#include "platform/base/text.h"
#include "platform/log/log.h"
#include "platform/transport/authorization.h"

namespace brindlow::transport {

namespace {

constexpr auto kLifetime = std::chrono::seconds(60);
constexpr auto kLeeway = std::chrono::seconds(10);

}  // namespace

TokenFileCache::TokenFileCache(std::string path, Clock clock)
    : path_(std::move(path)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool TokenFileCache::fresh(std::chrono::steady_clock::time_point now) const {
  // A token read at time t stays fresh until t+50 s; the first call after that reads the file
  // again.
  return token_.has_value() && expiry_ - kLeeway > now;
}

Result<std::string> TokenFileCache::read() const {
  auto content = readWholeFile(path_);
  if (!content) return Error("failed to read token file " + quote(path_) + ": " + content.error().message());
  std::string token = trimSpace(*content);
  if (token.empty()) return Error("read empty token from file " + quote(path_));
  return token;
}

Result<std::string> TokenFileCache::token() {
  auto now = clock_();
  {
    std::shared_lock lock(mu_);
    if (fresh(now)) return *token_;
  }
  std::unique_lock lock(mu_);
  // Checked again under the exclusive lock, because another caller may have read the file while
  // this one waited. Callers that pile up after expiry therefore cause a single read.
  if (fresh(now)) return *token_;
  ++reads_;
  auto got = read();
  if (!got) {
    // With a token already cached, a failed read keeps serving the old token and leaves the expiry
    // unchanged. Every later call then retries the file until a read succeeds.
    if (!token_) return got.error();
    LOG_ERROR("Unable to rotate token: ", got.error().message());
    return *token_;
  }
  token_ = std::move(*got);
  // The expiry is measured from after the read, so a slow read does not shorten the lifetime.
  expiry_ = clock_() + kLifetime;
  return *token_;
}

int TokenFileCache::reads() const {
  std::shared_lock lock(mu_);
  return reads_;
}

BearerAuthRoundTripper::BearerAuthRoundTripper(std::string token, std::shared_ptr<TokenFileCache> files,
                                               std::shared_ptr<RoundTripper> next)
    : token_(std::move(token)), files_(std::move(files)), next_(std::move(next)) {}

Result<std::unique_ptr<Response>> BearerAuthRoundTripper::roundTrip(const OutboundRequest& request) {
  if (carriesOwnAuthorization(request)) return next_->roundTrip(request);
  if (files_) {
    auto fromFile = files_->token();
    // An error here means the file has never given a token, so the fixed token is used instead.
    if (fromFile) return send(request, *fromFile);
  }
  return send(request, token_);
}

Result<std::unique_ptr<Response>> BearerAuthRoundTripper::send(const OutboundRequest& request,
                                                               const std::string& token) {
  // Never "Bearer " with nothing after it.
  if (token.empty()) return next_->roundTrip(request);
  return next_->roundTrip(withAuthorization(request, "Bearer " + token));
}

}  // namespace brindlow::transport
