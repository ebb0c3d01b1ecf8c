#pragma once
// The upgrade request on its own connection: written once in HTTP/1.1 form,
// and the answer head read back with its raw bytes kept.

#include <string>

#include "platform/base/error.h"
#include "platform/http/buffered_reader.h"
#include "platform/http/header.h"
#include "platform/http/message_head.h"
#include "platform/net/stream.h"
#include "platform/transport/round_tripper.h"

namespace brindlow::apiproxy {

// Sent as "User-Agent" when the client sent none.
inline constexpr std::string_view kDefaultUserAgent = "brindlow-k8s-proxy";

// The head of the request: request line (with "?" and the query when
// hasQuery), Host, User-Agent (the client's first value; kDefaultUserAgent
// without one; no line for an empty one), body framing made afresh from
// contentLength, then every other field in order.
std::string upgradeRequestHead(const transport::OutboundRequest& request, bool hasQuery);

// Writes the head and the body (chunked when its length is unknown, with
// trailer after it). The failure's text: the stream's or the body's.
Result<void> sendUpgradeRequest(net::ByteStream& stream, const transport::OutboundRequest& request, bool hasQuery,
                                const http::Header& trailer);

struct AnswerHead {
  http::StatusLine status;
  http::Header header;
};

// Status line and fields of the answer; the body stays unread in `in`.
// Errors: "unexpected EOF" (also before the first byte), the status line's
// "malformed HTTP ..." texts, "malformed MIME header line: ...", the
// stream's text.
Result<AnswerHead> readAnswerHead(http::BufferedReader& in);

}  // namespace brindlow::apiproxy
