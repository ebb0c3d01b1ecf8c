#pragma once
// Transparent gzip for answers from the API server: a pool asks for gzip when
// the local client did not choose an encoding itself, and undoes it on the way
// back. Shared by the HTTP/1.1 and HTTP/2 connections.

#include <memory>
#include <string_view>

#include "platform/http/header.h"
#include "platform/transport/round_tripper.h"

namespace brindlow::transport {

// True when a pool with compression on adds "Accept-Encoding: gzip": the
// request names no encoding and no range of its own and is not a HEAD.
bool shouldRequestGzip(std::string_view method, const http::Header& header);

// An answer body that yields the gzip-decoded bytes of body (several
// concatenated members allowed); its trailers are body's. A corrupt or
// truncated stream makes read() fail; an empty one reads as empty.
std::unique_ptr<ResponseBody> newGzipBody(std::unique_ptr<ResponseBody> body);

// For an answer to a request that asked for gzip on the client's behalf:
// when its Content-Encoding is gzip (case ignored), decodes the body on the
// way and drops Content-Encoding and Content-Length (length unknown,
// uncompressed set). Other answers are left alone.
void undoRequestedGzip(Response& response);

}  // namespace brindlow::transport
