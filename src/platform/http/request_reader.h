#pragma once
// Reading one request head on the server side: the head budget, the checks
// of the request line and fields, and the fixed answers to bad heads.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/buffered_reader.h"
#include "platform/http/handler.h"

namespace brindlow::http {

// Request line, fields and the empty line together: 1 MiB plus 4 KiB.
constexpr int64_t kMaxRequestHeadBytes = (1 << 20) + 4096;

enum class HeadOutcome {
  Ok,
  Closed,    // the client went away before a request line, or a read failed: no answer
  TooLarge,  // the budget ran out: answer kTooLargeAnswer, shut down writing, wait, close
  Rejected,  // answer HeadResult::answer, then close
};

enum class BodyKind { None, Length, Chunked };

struct HeadResult {
  HeadOutcome outcome = HeadOutcome::Ok;
  std::string answer;  // the bytes of a Rejected head's answer
  BodyKind body = BodyKind::None;
  bool h2Preface = false;  // "PRI * HTTP/2.0": answered, then the connection closes
};

extern const std::string_view kTooLargeAnswer;

// The plain 400, or "HTTP/1.1 <code> <phrase>: <text>" with the same as body.
std::string badHeadAnswer(int code, std::string_view text);

// Reads the next request head into req (method, target and its parts,
// protocol, header without Host, host, contentLength). afterPost skips up to
// four CR/LF that old clients send after a POST body. Sets and then lifts
// the reader's budget.
HeadResult readRequestHead(BufferedReader& in, Request& req, bool afterPost);

}  // namespace brindlow::http
