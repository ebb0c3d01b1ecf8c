#include "platform/http/response_head.h"

#include <chrono>
#include <mutex>

#include "platform/http/date.h"
#include "platform/http/message_head.h"
#include "platform/http/request_reader.h"
#include "platform/http/sniff.h"
#include "platform/http/status.h"
#include "platform/log/log.h"
#include "platform/base/quote.h"

namespace brindlow::http {

namespace {

// The date text changes once a second; most responses reuse it. The text
// stays valid in this task until its next call.
const std::string& currentDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  auto now = std::chrono::system_clock::now();
  std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != cachedSecond) {
    cached = httpDate(now);
    cachedSecond = second;
  }
  return cached;
}

void addField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

Framing frameResponse(const RequestFacts& req, FramingInput in, const std::function<BodyRest()>& drainBody) {
  Framing out;
  Header& h = in.header;
  const bool isHead = req.method == "HEAD";
  const bool bodyAllowed = bodyAllowedForStatus(in.status);
  const std::string te = h.value("Transfer-Encoding");
  const bool hasTE = !te.empty();
  int64_t contentLength = in.contentLength;
  bool closeAfterReply = in.closeAfterReply;

  // Fields the server adds, written after the handler's in this order.
  std::string_view date;
  std::string length, contentType, connection, transferEncoding;

  // A handler that returned before anything went out gets an exact length,
  // so HTTP/1.0 keep-alive clients can keep their connection.
  if (in.handlerDone && !in.trailersAnnounced && !hasTE && bodyAllowed && !h.has("Content-Length") &&
      (!isHead || !in.firstBytes.empty())) {
    contentLength = static_cast<int64_t>(in.firstBytes.size());
    length = std::to_string(contentLength);
  }
  bool hasCL = contentLength != -1;

  if (req.wants10KeepAlive && (isHead || hasCL || !bodyAllowed)) {
    if (!h.has("Connection")) connection = "keep-alive";
  } else if (!req.atLeast11 || req.wantsClose) {
    closeAfterReply = true;
  }
  if (hasListToken(h.value("Connection"), "close")) closeAfterReply = true;

  // Bytes after an unfinished "100-continue" body could be either its rest or
  // the next request.
  if (in.continueUnfinished) closeAfterReply = true;

  // Clients that send the whole request before reading the answer would
  // stall on an unread body; drop a small rest, close after a large one.
  bool tooBig = false;
  if (in.requestHasBody && !closeAfterReply) {
    switch (drainBody()) {
      case BodyRest::Done:
        break;
      case BodyRest::TooBig:
        tooBig = true;
        out.requestBodyLimitHit = true;
        closeAfterReply = true;
        h.del("Connection");
        connection = "close";
        break;
      case BodyRest::Failed:
        closeAfterReply = true;
        break;
    }
  }

  if (bodyAllowed) {
    if (!h.has("Content-Type") && h.value("Content-Encoding").empty() && !hasTE && !in.firstBytes.empty())
      contentType = detectContentType(in.firstBytes);
  } else {
    if (in.status == 304) h.del("Content-Type");
    h.del("Content-Length");
    h.del("Transfer-Encoding");
    length.clear();
  }

  if (!h.has("Date")) date = currentDate();

  if (bodyAllowed && hasCL && hasTE && te != "identity") {
    log::plain("http: WriteHeader called with both Transfer-Encoding of " + quote(te) +
               " and a Content-Length of " + std::to_string(contentLength));
    h.del("Content-Length");
    length.clear();
    hasCL = false;
    contentLength = -1;
  }

  if (isHead || !bodyAllowed) {
    h.del("Transfer-Encoding");
  } else if (hasCL) {
    h.del("Transfer-Encoding");
  } else if (req.atLeast11) {
    if (te == "identity") {
      // No length and no chunks: the body ends when the connection does.
      closeAfterReply = true;
      h.del("Transfer-Encoding");
    } else {
      out.chunking = true;
      transferEncoding = "chunked";
      if (te == "chunked") h.del("Transfer-Encoding");
    }
  } else {
    closeAfterReply = true;
    h.del("Transfer-Encoding");
  }
  if (out.chunking) {
    h.del("Content-Length");
    length.clear();
  }

  bool protocolSwitch = in.status == 101 && !h.value("Upgrade").empty() &&
                        [&] {
                          for (const auto& v : h.each("Connection"))
                            if (hasListToken(v, "upgrade")) return true;
                          return false;
                        }();
  if (closeAfterReply && !hasListToken(h.value("Connection"), "close") && !protocolSwitch) {
    h.del("Connection");
    if (req.atLeast11) connection = "close";
    else if (!tooBig) connection.clear();
  }

  // Room for the whole head at once: status line, fields, what we add.
  size_t room = 160 + date.size() + contentType.size();
  for (const auto& [name, value] : h.fields()) room += name.size() + value.size() + 4;
  out.head.reserve(room);
  appendStatusLine(out.head, req.atLeast11 ? 1 : 0, in.status);
  appendHeaderFields(out.head, h);
  if (!date.empty()) addField(out.head, "Date", date);
  if (!length.empty()) addField(out.head, "Content-Length", length);
  if (!contentType.empty()) addField(out.head, "Content-Type", contentType);
  if (!connection.empty()) addField(out.head, "Connection", connection);
  if (!transferEncoding.empty()) addField(out.head, "Transfer-Encoding", transferEncoding);
  out.head += "\r\n";
  out.closeAfterReply = closeAfterReply;
  out.contentLength = hasCL ? contentLength : -1;
  return out;
}

std::string interimHead(const RequestFacts& req, int status, const Header& header) {
  std::string out = statusLine(req.atLeast11 ? 1 : 0, status);
  Header fields = header;
  fields.del("Content-Length");
  fields.del("Transfer-Encoding");
  appendHeaderFields(out, fields);
  out += "\r\n";
  return out;
}

}  // namespace brindlow::http
