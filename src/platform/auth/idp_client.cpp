/*
 * Sends GET and form-POST requests to an identity provider through its own transport pool, and
 * turns each pooled response into an IdpReply holding the status line, the content type and a body
 * read in chunks, optionally capped. get and postForm both pass through exchange, which checks the
 * URL, builds the outbound request and drains the body. StringBody hands a request string to the
 * transport without copying it.
 */
#include "platform/auth/idp_client.h"

#include <cstring>

#include "platform/http/status.h"
#include "platform/http/url.h"
#include "platform/transport/pool.h"
#include "platform/transport/pool_config.h"

namespace brindlow::auth {

namespace {

// Reads from a string it references, so the string must outlive the reader; exchange keeps its
// body argument alive for the whole round trip.
class StringBody : public http::BodyReader {
 public:
  explicit StringBody(const std::string& data) : data_(data) {}
  Result<size_t> read(void* buf, size_t len) override {
    // Once at_ reaches the end, n is 0, which the transport takes as the end of the body.
    size_t n = std::min(len, data_.size() - at_);
    std::memcpy(buf, data_.data() + at_, n);
    at_ += n;
    return n;
  }
  size_t available() override { return data_.size() - at_; }

 private:
  const std::string& data_;
  size_t at_ = 0;
};

}  // namespace

IdpClient::IdpClient(std::string caPem) {
  // The platform's ordinary client settings, with the provider's roots.
  transport::PoolSettings settings = transport::defaultPoolSettings();
  settings.tls.caPem = std::move(caPem);
  pool_ = std::make_shared<transport::Pool>(std::move(settings));
}

IdpClient::~IdpClient() = default;

// A maxBody of 0 keeps the whole body; with no readFailed flag, read errors are returned unmarked.
Result<IdpReply> IdpClient::get(const std::string& url) { return exchange("GET", url, "", "", 0, nullptr); }

Result<IdpReply> IdpClient::postForm(const std::string& url, const std::string& form,
                                     const std::string& authorization, size_t maxBody, bool* readFailed) {
  return exchange("POST", url, form, authorization, maxBody, readFailed);
}

Result<IdpReply> IdpClient::exchange(const std::string& method, const std::string& url, const std::string& body,
                                     const std::string& authorization, size_t maxBody, bool* readFailed) {
  // Cleared first, so the caller sees true only for a failure while reading the body, never for a
  // URL or round-trip error.
  if (readFailed) *readFailed = false;
  auto parsed = http::parseUrl(url);
  if (!parsed) return parsed.error();
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return Error("unsupported protocol scheme " + std::string("\"") + parsed->scheme + "\"");
  if (parsed->host.empty()) return Error("http: no Host in request URL");
  transport::OutboundRequest request;
  request.method = method;
  request.scheme = parsed->scheme;
  request.host = parsed->host;
  request.path = parsed->escapedPath();
  // A URL with no path is sent as a request for "/".
  if (request.path.empty()) request.path = "/";
  request.rawQuery = parsed->rawQuery;
  request.hostHeader = parsed->host;
  StringBody reader(body);
  if (method == "POST") {
    request.header.set("Content-Type", "application/x-www-form-urlencoded");
    request.contentLength = static_cast<int64_t>(body.size());
    request.body = &reader;
  }
  if (!authorization.empty()) request.header.set("Authorization", authorization);

  auto answer = pool_->roundTrip(request);
  if (!answer) return answer.error();
  transport::Response& response = **answer;
  IdpReply reply;
  reply.status = response.status;
  // The phrase the server sent; HTTP/2 sends none, so the standard one.
  std::string_view phrase = response.protoMajor >= 2 ? http::statusText(response.status) : response.reason;
  reply.statusText = std::to_string(response.status);
  // For example "404 Not Found", or just "404" when no phrase is known.
  if (!phrase.empty()) reply.statusText.append(" ").append(phrase);
  reply.contentType = response.header.value("Content-Type");
  char buf[32768];
  for (;;) {
    size_t room = sizeof buf;
    // With maxBody at 1 MiB and 1,048,000 bytes already kept, room shrinks to 576, so the body
    // never exceeds the cap; unread bytes are left behind.
    if (maxBody > 0) {
      if (reply.body.size() >= maxBody) break;
      room = std::min(room, maxBody - reply.body.size());
    }
    auto n = response.body->read(buf, room);
    if (!n) {
      if (readFailed) *readFailed = true;
      // A read error with an empty message is reported as "unexpected EOF", so the caller never
      // gets an empty text.
      if (*n.error().message() == '\0') return Error(ErrorCode::UnexpectedEnd, "unexpected EOF");
      return n.error();
    }
    if (*n == 0) break;
    reply.body.append(buf, *n);
  }
  return reply;
}

}  // namespace brindlow::auth
