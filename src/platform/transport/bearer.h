#pragma once
// The bearer decoration (RFC 6750) and its token-file cache.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/transport/round_tripper.h"

namespace brindlow::transport {

// The token of a bearer token file, read again when the last read is 50 s
// old (its expiry, 60 s after the read, less 10 s of leeway).
class TokenFileCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // clock: for tests; null means the steady clock. Nothing is read yet.
  explicit TokenFileCache(std::string path, Clock clock = nullptr);

  // The cached token while it is fresh. Otherwise one task, holding the
  // write lock and checking again first, reads the file whole and trims it:
  // "failed to read token file %q: %v" or "read empty token from file %q"
  // when that fails. A failed read with a token cached before logs "Unable
  // to rotate token: %v" and answers with that token, keeping its time, so
  // every later call tries the file again.
  Result<std::string> token();

  // Reads of the file so far, for tests.
  int reads() const;

 private:
  bool fresh(std::chrono::steady_clock::time_point now) const;
  Result<std::string> read() const;

  const std::string path_;
  const Clock clock_;
  mutable std::shared_mutex mu_;
  std::optional<std::string> token_;
  std::chrono::steady_clock::time_point expiry_;
  int reads_ = 0;
};

class BearerAuthRoundTripper : public RoundTripper {
 public:
  // token: sent when there is no token file or the file gives none; files:
  // the token-file cache, or null. When neither gives a token, no
  // "Authorization" is added.
  BearerAuthRoundTripper(std::string token, std::shared_ptr<TokenFileCache> files,
                         std::shared_ptr<RoundTripper> next);

  // A request with a non-empty "Authorization" of its own passes untouched;
  // otherwise "Authorization" is set to "Bearer " and the token.
  Result<std::unique_ptr<Response>> roundTrip(const OutboundRequest& request) override;

 private:
  Result<std::unique_ptr<Response>> send(const OutboundRequest& request, const std::string& token);

  const std::string token_;
  const std::shared_ptr<TokenFileCache> files_;
  const std::shared_ptr<RoundTripper> next_;
};

}  // namespace brindlow::transport
