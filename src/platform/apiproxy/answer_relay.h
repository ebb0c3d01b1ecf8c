#pragma once
// Relays the API server's answer to the local client: head, body with the
// flush rule, trailers.

#include <chrono>

#include "platform/base/cancellation.h"
#include "platform/http/handler.h"
#include "platform/transport/round_tripper.h"

namespace brindlow::apiproxy {

// The pause after which written body bytes are flushed at the latest.
constexpr std::chrono::milliseconds kFlushInterval{200};

// Writes the answer's status, headers, body and trailers. A failed body read
// or write abandons the answer (ResponseWriter::abort) after giving up the
// API server's connection (a failed read that the request's cancellation did
// not cause is logged first); the handler then only returns.
void relayAnswer(http::ResponseWriter& w, transport::Response& answer, Cancellation* cancel);

}  // namespace brindlow::apiproxy
