#include "platform/transport/http2_headers.h"

#include <nghttp2/nghttp2.h>

#include "platform/base/quote.h"
#include "platform/http/header.h"
#include "platform/http/message_head.h"

namespace brindlow::transport {

namespace {

// RFC 9113 8.2.2: fields that only mean something to one HTTP/1.x
// connection are malformed in HTTP/2. Host is carried by ":authority", and
// the length is written from the request's own figure.
bool isConnectionSpecific(std::string_view name) {
  static constexpr std::string_view kNames[] = {"connection",        "keep-alive", "proxy-connection",
                                                "transfer-encoding", "upgrade",    "host",
                                                "content-length"};
  for (std::string_view n : kNames)
    if (http::equalFold(name, n)) return true;
  return false;
}

// Methods whose empty body is still announced with a length of 0, as HTTP/1.1
// clients do, so that servers need not wait for a body that never comes.
bool announcesEmptyBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

bool validValue(std::string_view v) {
  return nghttp2_check_header_value(reinterpret_cast<const uint8_t*>(v.data()), v.size()) != 0;
}

}  // namespace

Result<void> Http2RequestFields::build(const OutboundRequest& request, bool addGzip) {
  fields_.clear();
  path_.assign(request.path.empty() ? std::string_view("/") : std::string_view(request.path));
  if (!request.rawQuery.empty()) {
    path_ += '?';
    path_ += request.rawQuery;
  }
  fields_.push_back({":method", request.method});
  fields_.push_back({":scheme", request.scheme.empty() ? std::string_view("https") : request.scheme});
  fields_.push_back({":authority", request.hostHeader.empty() ? request.host : request.hostHeader});
  fields_.push_back({":path", path_});
  for (const Http2Field& f : fields_) {
    if (f.value.empty() || !validValue(f.value))
      return Error("http2: invalid request " + std::string(f.name.substr(1)) + " " + quote(f.value));
  }

  bool trailers = false;
  for (const auto& [name, value] : request.header.fields()) {
    if (http::equalFold(name, "te")) {
      // RFC 9113 8.2.2: Te may only say "trailers".
      if (http::hasToken(value, "trailers")) trailers = true;
      continue;
    }
    if (name.empty() || name[0] == ':' || isConnectionSpecific(name)) continue;
    // A token in any case: its lower-case form is a valid HTTP/2 name.
    if (!http::isToken(name)) return Error("http2: invalid header field name " + quote(name));
    if (!validValue(value)) return Error("http2: invalid header field value for " + quote(name));
    fields_.push_back({name, value});
  }
  if (trailers) fields_.push_back({"te", "trailers"});

  bool hasBody = request.body != nullptr && request.contentLength != 0;
  if (hasBody && request.contentLength > 0) {
    length_ = std::to_string(request.contentLength);
    fields_.push_back({"content-length", length_});
  } else if (!hasBody && announcesEmptyBody(request.method)) {
    fields_.push_back({"content-length", "0"});
  }
  if (addGzip) fields_.push_back({"accept-encoding", "gzip"});
  return {};
}

}  // namespace brindlow::transport
