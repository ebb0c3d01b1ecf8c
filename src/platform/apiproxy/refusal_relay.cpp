/*
 * Relays an API server's refusal to the local client. The body framing is chosen from the method,
 * the status, Transfer-Encoding and Content-Length. The header is rebuilt with the framing fields
 * replaced, and the body is then copied through a buffered writer, with chunked bodies chunked
 * afresh.
 */
#include "platform/apiproxy/refusal_relay.h"

#include <memory>

#include "platform/http/body.h"
#include "platform/http/buffered_writer.h"
#include "platform/http/response_head.h"
#include "platform/http/status.h"

namespace brindlow::apiproxy {

namespace {

constexpr size_t kCopyBuffer = 32 * 1024;

enum class Framing { None, Length, Chunked, UntilClose };

std::string statusLineOf(const http::StatusLine& s) {
  // "404 Not Found" gives " Not Found", and the loop below trims the leading space.
  std::string text = s.status.size() > 3 ? s.status.substr(3) : "";
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  if (text.empty()) text = http::statusText(s.code);
  if (text.empty()) text = "status code " + std::to_string(s.code);
  std::string code = std::to_string(s.code);
  // The code is padded to three digits, so 99 becomes "099".
  code.insert(0, 3 - std::min<size_t>(3, code.size()), '0');
  return "HTTP/" + std::to_string(s.major) + "." + std::to_string(s.minor) + " " + code + " " + text + "\r\n";
}

}  // namespace

Result<void> relayRefusal(const AnswerHead& head, http::BufferedReader& in, net::ByteStream& client,
                         std::string_view method) {
  const http::Header& h = head.header;
  Framing framing = Framing::UntilClose;
  int64_t length = -1;
  bool http10 = head.status.major == 1 && head.status.minor == 0;
  std::string te = h.value("Transfer-Encoding");
  // The order sets precedence: no body beats chunked, and chunked beats Content-Length. An
  // HTTP/1.0 answer's Transfer-Encoding is ignored, and a missing or unparsable Content-Length
  // leaves the body read until close.
  if (method == "HEAD" || !http::bodyAllowedForStatus(head.status.code)) {
    framing = Framing::None;
  } else if (!te.empty() && !http10 && http::hasToken(te, "chunked")) {
    framing = Framing::Chunked;
  } else if (const std::string* cl = h.get("Content-Length"); cl && http::parseContentLength(*cl, length)) {
    framing = Framing::Length;
  }

  std::string out = statusLineOf(head.status);
  http::Header fields;
  for (const auto& [name, value] : h.fields()) {
    bool rewritten = name == "Transfer-Encoding" || name == "Trailer" || name == "Content-Length";
    // When no body follows, the framing fields pass through exactly as the server sent them.
    if (!rewritten || framing == Framing::None) fields.add(name, value);
  }
  switch (framing) {
    case Framing::Length:
      fields.add("Content-Length", std::to_string(length));
      break;
    case Framing::Chunked:
      fields.add("Transfer-Encoding", "chunked");
      // The Trailer declarations stay, matching the trailer that ChunkedReader collects.
      for (const auto& v : h.each("Trailer")) fields.add("Trailer", v);
      break;
    case Framing::UntilClose:
      // The body ends with the connection, which closes after it anyway.
      if (!http::hasToken(h.value("Connection"), "close")) fields.add("Connection", "close");
      break;
    case Framing::None:
      break;
  }
  http::appendHeaderFields(out, fields);
  out += "\r\n";

  http::BufferedWriter w(client);
  w.write(out);
  std::unique_ptr<http::BodyReader> body;
  http::Header trailer;
  switch (framing) {
    case Framing::None:
      break;
    case Framing::Length:
      body = std::make_unique<http::LengthReader>(in, length);
      break;
    case Framing::Chunked:
      body = std::make_unique<http::ChunkedReader>(in, &trailer);
      break;
    case Framing::UntilClose:
      body = std::make_unique<http::UntilCloseReader>(in);
      break;
  }
  if (body) {
    std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
    http::ChunkedWriter chunks(w);
    for (;;) {
      auto n = body->read(buf.get(), kCopyBuffer);
      // On a failed read, whatever is already buffered is flushed before the read's error is
      // returned.
      if (!n) {
        w.flush();
        return n.error();
      }
      // A read of zero bytes marks the end of the body under every framing.
      if (*n == 0) break;
      if (framing == Framing::Chunked) {
        chunks.write(buf.get(), *n);
      } else {
        w.write(buf.get(), *n);
      }
      if (w.failed()) return w.error();
    }
    // Writes the final chunk followed by the trailer fields gathered while reading.
    if (framing == Framing::Chunked) chunks.finish(trailer);
  }
  if (!w.flush()) return w.error();
  return {};
}

}  // namespace brindlow::apiproxy
