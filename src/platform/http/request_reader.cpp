/*
 * Reads one request head on the server side into a Request and a HeadResult that tells the
 * connection what to do next. readRequestHead bounds the head with the reader's budget, parses the
 * request line and target, reads the header section, then settles host, body framing and field
 * validity in a fixed order. Refusals become a ready answer (Rejected), TooLarge, or Closed when
 * nobody is left to answer; badHeadAnswer and kTooLargeAnswer build the fixed answers.
 */
#include "platform/http/request_reader.h"

#include "platform/base/text.h"
#include "platform/http/message_head.h"
#include "platform/http/url.h"
#include "platform/http/status.h"

namespace brindlow::http {

namespace {

// Ends the status line, then carries the fields and blank line of every error answer; the body
// follows directly.
constexpr std::string_view kErrorFields = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

HeadResult rejected(std::string answer) {
  HeadResult r;
  r.outcome = HeadOutcome::Rejected;
  r.answer = std::move(answer);
  return r;
}

HeadResult plainBadRequest() { return rejected(badHeadAnswer(400, "")); }

// An exceeded size or a spent budget is TooLarge, a truncated or malformed head gets the plain
// 400, and any other stream failure is Closed.
HeadResult fromReadFailure(const Error& e, BufferedReader& in) {
  HeadResult out;
  if (e.is(ErrorCode::TooLarge) || in.budgetSpent()) {
    out.outcome = HeadOutcome::TooLarge;
    return out;
  }
  switch (e.code()) {
    case ErrorCode::End:
    case ErrorCode::UnexpectedEnd:
    case ErrorCode::Malformed:
      return plainBadRequest();
    default:  // the stream failed: nobody to answer
      out.outcome = HeadOutcome::Closed;
      return out;
  }
}

}  // namespace

const std::string_view kTooLargeAnswer =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";

// The status text doubles as the body: with code 505 and text "unsupported protocol version" both
// read "505 <phrase>: unsupported protocol version", and an empty text drops the colon part.
std::string badHeadAnswer(int code, std::string_view text) {
  std::string status = std::to_string(code) + " " + std::string(statusText(code));
  if (!text.empty()) status += ": " + std::string(text);
  std::string out = "HTTP/1.1 " + status;
  out += kErrorFields;
  out += status;
  return out;
}

HeadResult readRequestHead(BufferedReader& in, Request& req, bool afterPost) {
  // Set before the CR/LF skip so skipped bytes count against the head; lifted once the header
  // section is read so the body is not bounded by it.
  in.setBudget(kMaxRequestHeadBytes);

  if (afterPost) {
    // Old clients send a CRLF after a POST body that no length covers.
    for (int i = 0; i < 4; ++i) {
      auto n = in.fill();
      if (!n || *n == 0) break;  // the request line read below reports it
      char c = in.buffered()[0];
      if (c != '\r' && c != '\n') break;
      in.discard(1);
    }
  }

  std::string line;
  if (auto r = in.readLine(line); !r) {
    // Any other failure of the request-line read closes without an answer.
    if (r.code() == ErrorCode::TooLarge || in.budgetSpent()) return fromReadFailure(r.error(), in);
    HeadResult closed;
    closed.outcome = HeadOutcome::Closed;
    return closed;
  }

  RequestLine rl;
  if (!parseRequestLine(line, rl)) return plainBadRequest();
  // CONNECT names an authority alone ("host:port").
  bool authorityForm = rl.method == "CONNECT" && (rl.target.empty() || rl.target[0] != '/');
  Result<Url> parsed = authorityForm ? parseRequestUri("http://" + rl.target) : parseRequestUri(rl.target);
  if (!parsed.ok()) return plainBadRequest();
  Url& target = parsed.value();

  Header header;
  if (auto r = readHeaderSection(in, header); !r) return fromReadFailure(r.error(), in);
  in.setBudget(BufferedReader::kNoBudget);

  req.method = rl.method;
  req.target = std::move(rl.target);
  req.path = std::move(target.path);
  req.rawPath = std::move(target.rawPath);
  req.rawQuery = std::move(target.rawQuery);
  req.proto = rl.proto;
  req.protoMajor = rl.major;
  req.protoMinor = rl.minor;

  // The Host field is looked at here, once: the checks below use what
  // was learnt (the header changes meanwhile).
  size_t hostCount = 0;
  bool hostValid = true;
  // A second Host field is refused at once, but a single invalid one is only reported after the
  // version and missing-Host checks. An absolute target's host wins over the field.
  for (const std::string& host : header.each("Host")) {
    if (++hostCount > 1) return plainBadRequest();
    hostValid = validHostValue(host);
    req.host = target.host.empty() ? host : target.host;
  }
  if (hostCount == 0) req.host = target.host;

  if (const std::string* pragma = header.get("Pragma"); pragma && *pragma == "no-cache" &&
                                                        !header.has("Cache-Control")) {
    header.add("Cache-Control", "no-cache");
  }

  bool atLeast11 = rl.major > 1 || (rl.major == 1 && rl.minor >= 1);
  HeadResult result;
  bool chunked = false;
  if (header.has("Transfer-Encoding")) {
    size_t codings = 0;
    bool firstChunked = false;
    // Counts field lines, not list items: one line "gzip, chunked" is a single coding other than
    // chunked, so HTTP/1.1 gets 501. Under HTTP/1.0 the field is dropped and Content-Length
    // decides.
    for (const std::string& coding : header.each("Transfer-Encoding"))
      if (codings++ == 0) firstChunked = equalFold(coding, "chunked");
    header.del("Transfer-Encoding");
    if (atLeast11) {
      if (codings != 1 || !firstChunked)
        return rejected("HTTP/1.1 501 Not Implemented" + std::string(kErrorFields) + "Unsupported transfer encoding");
      chunked = true;
    }
  }

  int64_t length = 0;
  if (const std::string* declared = header.get("Content-Length")) {
    // Repeats must agree; a disagreement could split the body two ways.
    std::string_view first = trimHttpSpace(*declared);
    for (const std::string& repeat : header.each("Content-Length"))
      if (trimHttpSpace(repeat) != first) return plainBadRequest();
    if (!parseContentLength(first, length)) return plainBadRequest();
    std::string value(first);
    header.set("Content-Length", value);
  }
  // Chunked framing wins over any Content-Length, which is removed; a length of zero leaves no
  // body to read.
  if (chunked) {
    header.del("Content-Length");
    req.contentLength = -1;
    result.body = BodyKind::Chunked;
  } else if (length > 0) {
    req.contentLength = length;
    result.body = BodyKind::Length;
  } else {
    req.contentLength = 0;
  }

  result.h2Preface = rl.method == "PRI" && req.target == "*" && rl.proto == "HTTP/2.0";
  // Checked only after framing, so a bad Content-Length yields the plain 400 even with a bad
  // version; "PRI * HTTP/2.0" is the one other major version let through.
  if (rl.major != 1 && !result.h2Preface) return rejected(badHeadAnswer(505, "unsupported protocol version"));
  if (atLeast11 && hostCount == 0 && !result.h2Preface && rl.method != "CONNECT")
    return rejected(badHeadAnswer(400, "missing required Host header"));
  if (!hostValid) return rejected(badHeadAnswer(400, "malformed Host header"));
  for (const auto& field : header.fields())
    if (!validHeaderName(field.first)) return rejected(badHeadAnswer(400, "invalid header name"));
  for (const auto& field : header.fields())
    if (!validHeaderValue(field.second)) return rejected(badHeadAnswer(400, "invalid header value"));

  header.del("Host");
  if (result.h2Preface && !chunked) {
    // Neither chunked nor declared; the connection closes after the answer.
    req.contentLength = -1;
    result.body = BodyKind::None;
  }
  req.header = std::move(header);
  return result;
}

}  // namespace brindlow::http
