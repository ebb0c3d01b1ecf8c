/*
 * Writes one HTTP/1.1 upgrade request onto a byte stream and reads back the head of its answer.
 * upgradeRequestHead puts Host, User-Agent and freshly derived body framing first, then copies the
 * client's remaining fields. sendUpgradeRequest buffers that head and streams the body, either
 * with a fixed length or chunked with a trailer, then flushes once. readAnswerHead parses the
 * status line and header section under one shared byte budget and leaves any body bytes in the
 * reader.
 */
#include "platform/apiproxy/upgrade_exchange.h"

#include <memory>

#include "platform/http/body.h"
#include "platform/http/buffered_writer.h"

namespace brindlow::apiproxy {

namespace {

// Bounds the raw bytes kept of an answer head, as for ordinary answers.
constexpr size_t kMaxAnswerHead = 10 << 20;
// Size of the scratch buffer each body read fills. A fixed-length body asks only for the bytes
// still owed, so a 40,000-byte body is read as 32,768 bytes and then 7,232.
constexpr size_t kBodyBuffer = 32 * 1024;

// Framing fields are written afresh from the body.
bool framingField(const std::string& name) {
  // The client's own framing fields are dropped because sendUpgradeRequest frames the body by
  // contentLength alone, and a kept field could announce a length or encoding that differs from
  // the bytes written.
  return name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer";
}

}  // namespace

std::string upgradeRequestHead(const transport::OutboundRequest& request, bool hasQuery) {
  std::string head = request.method + " " + request.path;
  if (hasQuery) head += "?" + request.rawQuery;
  head += " HTTP/1.1\r\n";
  http::Header one;
  one.add("Host", request.hostHeader);
  if (const std::string* agent = request.header.get("User-Agent")) {
    if (!agent->empty()) one.add("User-Agent", *agent);
  } else {
    one.add("User-Agent", kDefaultUserAgent);
  }
  // contentLength picks the framing: a positive value is sent as the exact length, a negative one
  // means unknown length and chunked encoding, and zero adds nothing for GET and HEAD.
  if (request.contentLength > 0) {
    one.add("Content-Length", std::to_string(request.contentLength));
  } else if (request.contentLength < 0) {
    one.add("Transfer-Encoding", "chunked");
    std::string announced;
    // Every Trailer value the client sent is joined into one field, so values "A" and "B" become
    // "A, B"; no field is added when there were none.
    for (const auto& v : request.header.each("Trailer")) announced += (announced.empty() ? "" : ", ") + v;
    if (!announced.empty()) one.add("Trailer", announced);
  } else if (request.method != "GET" && request.method != "HEAD") {
    // Servers expect a length on a request that may carry a body.
    one.add("Content-Length", "0");
  }
  http::Header rest;
  for (const auto& [name, value] : request.header.fields())
    if (name != "User-Agent" && !framingField(name)) rest.add(name, value);
  // appendHeaderFields turns CR and LF inside values into spaces.
  http::appendHeaderFields(head, one);
  http::appendHeaderFields(head, rest);
  head += "\r\n";
  return head;
}

Result<void> sendUpgradeRequest(net::ByteStream& stream, const transport::OutboundRequest& request, bool hasQuery,
                                const http::Header& trailer) {
  http::BufferedWriter out(stream);
  out.write(upgradeRequestHead(request, hasQuery));
  if (request.contentLength != 0 && request.body) {
    std::unique_ptr<char[]> buf(new char[kBodyBuffer]);
    http::ChunkedWriter chunks(out);
    bool chunked = request.contentLength < 0;
    int64_t left = request.contentLength;
    while (chunked || left > 0) {
      size_t want = chunked ? kBodyBuffer : static_cast<size_t>(std::min<int64_t>(left, kBodyBuffer));
      auto n = request.body->read(buf.get(), want);
      if (!n) return n.error();
      if (*n == 0) {
        // A fixed-length body that ends early is an error: with ContentLength=100 and 60 bytes
        // read, left is 40 and the text reports Body length 60.
        if (!chunked) return Error("http: ContentLength=" + std::to_string(request.contentLength) +
                                   " with Body length " + std::to_string(request.contentLength - left));
        break;
      }
      if (chunked) {
        chunks.write(buf.get(), *n);
      } else {
        out.write(buf.get(), *n);
        left -= static_cast<int64_t>(*n);
      }
      if (out.failed()) return out.error();
    }
    if (chunked) chunks.finish(trailer);
  }
  if (!out.flush()) return out.error();
  return {};
}

Result<AnswerHead> readAnswerHead(http::BufferedReader& in) {
  // Maps reader errors to the texts the answer head reports: a clean end and a cut-off both read
  // as unexpected EOF, and an oversize head names the byte limit.
  auto failure = [](const Error& e) -> Error {
    switch (e.code()) {
      case ErrorCode::End:
      case ErrorCode::UnexpectedEnd:
        return Error(ErrorCode::UnexpectedEnd, "unexpected EOF");
      case ErrorCode::TooLarge:
        return Error(ErrorCode::TooLarge, "net/http: server response headers exceeded " +
                                              std::to_string(kMaxAnswerHead) + " bytes; aborted");
      default:
        return e;
    }
  };
  AnswerHead head;
  std::string line;
  size_t lineBytes = 0;
  if (auto r = in.readLine(line, kMaxAnswerHead, &lineBytes); !r) return failure(r.error());
  if (auto parsed = http::parseStatusLine(line, head.status); !parsed) return parsed.error();
  // The header section gets what the status line left of kMaxAnswerHead. The fallback of 1 avoids
  // an unsigned wrap when the line used the whole budget.
  if (auto r = http::readHeaderSection(in, head.header, kMaxAnswerHead > lineBytes ? kMaxAnswerHead - lineBytes : 1);
      !r)
    return failure(r.error());
  return head;
}

}  // namespace brindlow::apiproxy
