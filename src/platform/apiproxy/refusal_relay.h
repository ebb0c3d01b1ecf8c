#pragma once
// An API server's refusal of an upgrade (status 400 or above), relayed to the
// local client over the taken-over connection.

#include <string>
#include <string_view>

#include "platform/apiproxy/upgrade_exchange.h"
#include "platform/http/buffered_reader.h"
#include "platform/net/stream.h"

namespace brindlow::apiproxy {

// Writes the answer in HTTP/1.1 form: the status line with the server's
// version, code and text, every field (hop-by-hop ones too), and the body
// read from `in` as it arrives, framed afresh. Fails with the failed read
// or write.
Result<void> relayRefusal(const AnswerHead& head, http::BufferedReader& in, net::ByteStream& client,
                         std::string_view method);

}  // namespace brindlow::apiproxy
