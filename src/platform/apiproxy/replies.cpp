/*
 * Builds the replies the proxy writes itself. Plain-text replies set their own content type and
 * nosniff, and a redirect percent-escapes non-ASCII bytes in Location while its HTML link text is
 * entity-escaped.
 */
#include "platform/apiproxy/replies.h"

#include <string>

#include "platform/log/log.h"

namespace brindlow::apiproxy {

namespace {

// Location values are ASCII: other bytes go percent-escaped.
std::string hexEscapeNonAscii(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += '%';
      // A byte such as 0xC3 becomes "%C3": the high nibble is written first, then the low.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void replyText(http::ResponseWriter& w, int status, std::string_view text) {
  http::Header& h = w.header();
  // Any length set earlier is dropped, because this body is the text plus a line feed.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(text);
  body += '\n';
  // A client that cannot take the reply is the server's to notice.
  (void)w.write(body.data(), body.size());
}

void replyProxyError(http::ResponseWriter& w, std::string_view text) {
  LOG_ERROR("Error while proxying request: ", text);
  replyText(w, 500, text);
}

void replyNotFound(http::ResponseWriter& w) { replyText(w, 404, "404 page not found"); }

void replyRedirect(http::ResponseWriter& w, const http::Request& r, std::string_view target) {
  http::Header& h = w.header();
  h.set("Location", hexEscapeNonAscii(target));
  bool get = r.method == "GET";
  // HEAD gets the same Content-Type as GET but no body, which is written only for GET.
  if (get || r.method == "HEAD") h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(301);
  if (get) {
    // The link uses the unescaped target, with only HTML-special characters replaced.
    std::string body = "<a href=\"" + htmlEscape(target) + "\">Moved Permanently</a>.\n\n";
    (void)w.write(body.data(), body.size());
  }
}

}  // namespace brindlow::apiproxy
