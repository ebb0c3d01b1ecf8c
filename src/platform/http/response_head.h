#pragma once
// Framing of a response head: which of Content-Length, chunked coding or a
// close-delimited body, the fields the server adds, and whether the
// connection closes after the response. No I/O except through drainBody.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http/header.h"

namespace brindlow::http {

// What the server knows about the request being answered.
struct RequestFacts {
  std::string_view method;
  bool atLeast11 = true;  // status lines say "HTTP/1.1", else "HTTP/1.0"
  bool wants10KeepAlive = false;  // HTTP/1.0 with "keep-alive" in Connection
  bool wantsClose = false;        // "close" in Connection, or HTTP/1.0 without keep-alive
};

// The rest of a request body when the head goes out.
enum class BodyRest {
  Done,     // read to its end (or dropped to its end now)
  TooBig,   // 256 KiB or more left: not read
  Failed,   // reading it failed
};

struct FramingInput {
  Header header;                 // the handler's fields at its final status
  int status = 200;
  int64_t contentLength = -1;    // the handler's valid Content-Length, else -1
  bool handlerDone = false;      // the handler has returned
  std::string_view firstBytes;   // body bytes that go out with the head
  bool trailersAnnounced = false;
  bool closeAfterReply = false;
  bool continueUnfinished = false;  // "100-continue" expected and the body not read to its end
  bool requestHasBody = false;
};

struct Framing {
  std::string head;  // status line, fields and the empty line
  bool chunking = false;
  bool closeAfterReply = false;
  bool requestBodyLimitHit = false;
  int64_t contentLength = -1;  // the length announced, or -1
};

// Bodies are allowed for every status but 1xx, 204 and 304.
bool bodyAllowedForStatus(int status);

// drainBody runs when the request body must be read and dropped before the
// head goes out (the request has one and the connection may stay open).
Framing frameResponse(const RequestFacts& req, FramingInput in, const std::function<BodyRest()>& drainBody);

// An interim (1xx) head: status line, the fields but Content-Length and
// Transfer-Encoding, empty line.
std::string interimHead(const RequestFacts& req, int status, const Header& header);

}  // namespace brindlow::http
