#include "platform/transport/bearer.h"

#include <mutex>

#include "platform/base/file.h"
#include "platform/base/quote.h"
#include "platform/log/log.h"

namespace brindlow::transport {

namespace {

constexpr auto kLifetime = std::chrono::seconds(60);
constexpr auto kLeeway = std::chrono::seconds(10);

// Length of the white-space character that starts at text[i], 0 when none.
size_t spaceAt(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  unsigned c = byte(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && byte(i + 1) == 0x9A && byte(i + 2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && byte(i + 1) == 0x80) {
    unsigned d = byte(i + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && byte(i + 1) == 0x81 && byte(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends text at end, 0 when none.
size_t spaceBefore(std::string_view text, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (spaceAt(text.substr(0, end), end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string trimSpace(std::string_view text) {
  size_t begin = 0;
  while (size_t n = spaceAt(text, begin)) begin += n;
  size_t end = text.size();
  while (end > begin) {
    size_t n = spaceBefore(text, end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return std::string(text.substr(begin, end - begin));
}

TokenFileCache::TokenFileCache(std::string path, Clock clock)
    : path_(std::move(path)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool TokenFileCache::fresh(std::chrono::steady_clock::time_point now) const {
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
  if (fresh(now)) return *token_;
  ++reads_;
  auto got = read();
  if (!got) {
    if (!token_) return got.error();
    LOG_ERROR("Unable to rotate token: ", got.error().message());
    return *token_;
  }
  token_ = std::move(*got);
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
  const std::string* own = request.header.get("Authorization");
  if (own && !own->empty()) return next_->roundTrip(request);
  OutboundRequest decorated = request;
  std::string value = "Bearer ";
  if (files_) {
    auto fromFile = files_->token();
    value += fromFile ? *fromFile : token_;
  } else {
    value += token_;
  }
  decorated.header.set("Authorization", value);
  return next_->roundTrip(decorated);
}

}  // namespace brindlow::transport
