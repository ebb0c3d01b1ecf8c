#include "platform/transport/http2_headers.h"

#include <nghttp2/nghttp2.h>

#include <string_view>

#include "platform/base/quote.h"
#include "platform/base/text.h"

namespace brindlow::transport {

namespace {

// RFC 9113 8.2.2: fields that only mean something to one HTTP/1.x
// connection are malformed in HTTP/2. Host is carried by ":authority", and
// the length is written from the request's own figure.
bool isConnectionSpecific(std::string_view lowerName) {
  static constexpr std::string_view kNames[] = {"connection",        "keep-alive", "proxy-connection",
                                                "transfer-encoding", "upgrade",    "host",
                                                "content-length"};
  for (std::string_view n : kNames)
    if (lowerName == n) return true;
  return false;
}

// Methods whose empty body is still announced with a length of 0, as HTTP/1.1
// clients do, so that servers need not wait for a body that never comes.
bool announcesEmptyBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

Result<std::vector<Http2Field>> http2RequestFields(const OutboundRequest& request, bool addGzip) {
  std::vector<Http2Field> fields;
  fields.reserve(request.header.size() + 7);
  std::string path = request.path.empty() ? "/" : request.path;
  if (!request.rawQuery.empty()) path += "?" + request.rawQuery;
  fields.push_back({":method", request.method});
  fields.push_back({":scheme", request.scheme.empty() ? "https" : request.scheme});
  fields.push_back({":authority", request.hostHeader.empty() ? request.host : request.hostHeader});
  fields.push_back({":path", path});
  for (const Http2Field& f : fields) {
    auto value = reinterpret_cast<const uint8_t*>(f.value.data());
    if (f.value.empty() || !nghttp2_check_header_value(value, f.value.size()))
      return Error("http2: invalid request " + f.name.substr(1) + " " + quote(f.value));
  }

  bool trailers = false;
  for (const auto& [name, value] : request.header.fields()) {
    std::string lower = lowerAscii(name);
    if (lower == "te") {
      // RFC 9113 8.2.2: Te may only say "trailers".
      if (http::hasToken(value, "trailers")) trailers = true;
      continue;
    }
    if (lower.empty() || lower[0] == ':' || isConnectionSpecific(lower)) continue;
    if (!nghttp2_check_header_name(reinterpret_cast<const uint8_t*>(lower.data()), lower.size()))
      return Error("http2: invalid header field name " + quote(name));
    if (!nghttp2_check_header_value(reinterpret_cast<const uint8_t*>(value.data()), value.size()))
      return Error("http2: invalid header field value for " + quote(name));
    fields.push_back({std::move(lower), value});
  }
  if (trailers) fields.push_back({"te", "trailers"});

  bool hasBody = request.body != nullptr && request.contentLength != 0;
  if (hasBody && request.contentLength > 0) {
    fields.push_back({"content-length", std::to_string(request.contentLength)});
  } else if (!hasBody && announcesEmptyBody(request.method)) {
    fields.push_back({"content-length", "0"});
  }
  if (addGzip) fields.push_back({"accept-encoding", "gzip"});
  return fields;
}

}  // namespace brindlow::transport
