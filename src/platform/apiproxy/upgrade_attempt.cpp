#include "platform/apiproxy/upgrade_attempt.h"

#include <chrono>

#include "platform/apiproxy/deadline_stream.h"
#include "platform/apiproxy/refusal_relay.h"
#include "platform/apiproxy/replies.h"
#include "platform/apiproxy/tunnel.h"
#include "platform/apiproxy/upgrade_exchange.h"
#include "platform/http/buffered_reader.h"
#include "platform/log/log.h"

namespace brindlow::apiproxy {

namespace {

constexpr size_t kAnswerBuffer = 4096;
constexpr size_t kRawAnswerStart = 256;
constexpr auto kRefusalDeadline = std::chrono::seconds(10);

}  // namespace

void UpgradeAttempt::serve(http::ResponseWriter& w, http::Request& r, transport::OutboundRequest out) const {
  if (out.contentLength != 0) out.body = r.body;
  out.cancel = r.cancel;
  // The decorations see only the capture's fixed answer, never the API
  // server's: a refusal never makes them refresh credentials.
  auto captured = settings_.chain->roundTrip(out);
  if (!captured.ok()) {
    replyProxyError(w, captured.error().what());
    return;
  }
  if (!captured.value()->captured) {
    replyProxyError(w, "the upgrade chain did not capture the request");
    return;
  }
  const transport::OutboundRequest& request = *captured.value()->captured;

  auto dialled = dialUpgrade(request.scheme, request.host, settings_.dial, r.cancel);
  if (!dialled.ok()) {
    replyProxyError(w, std::string("error dialing backend: ") + dialled.error().what());
    return;
  }
  DeadlineStream server(std::move(dialled.value()));

  // A "?" with nothing after it goes out as the client sent it.
  bool hasQuery = !request.rawQuery.empty() || r.target.find('?') != std::string::npos;
  if (auto sent = sendUpgradeRequest(server, request, hasQuery, r.trailer); !sent.ok()) {
    server.close();
    replyProxyError(w, std::string("error sending request: ") + sent.error().what());
    return;
  }

  http::BufferedReader in(server, kAnswerBuffer);
  std::string raw;
  raw.reserve(kRawAnswerStart);
  in.recordInto(&raw);
  auto head = readAnswerHead(in);
  in.recordInto(nullptr);
  if (!head.ok()) {
    server.close();
    replyProxyError(w, head.error().what());
    return;
  }
  int code = head.value().status.code;
  if (code != 101 && code < 400) {
    std::string text = "invalid upgrade response: status code " + std::to_string(code);
    LOG_ERROR("Proxy upgrade error: ", text);
    server.close();
    replyProxyError(w, text);
    return;
  }

  std::unique_ptr<http::TakenOver> taken = w.takeOver();
  if (!taken) {
    server.close();
    return;
  }
  DeadlineStream client(std::move(taken->stream));

  if (code >= 400) {
    auto deadline = std::chrono::steady_clock::now() + kRefusalDeadline;
    server.setDeadline(deadline);
    client.setDeadline(deadline);
    auto relayed = relayRefusal(head.value(), in, client, request.method);
    if (!relayed && !relayed.error().is(ErrorCode::Closed)) {
      LOG_ERROR("Error proxying data from backend to client: ", relayed.error().message());
    }
    client.close();
    server.close();
    return;
  }

  // The head goes to the client byte for byte, with whatever of the new
  // protocol came in the same reads.
  if (auto written = client.writeAll(raw.data(), raw.size()); !written) {
    LOG_UNHANDLED_ERROR(std::string("Error proxying response from backend to client: ") + written.error().message());
  }
  // Bytes the client sent after its request belong to the new protocol; a
  // failed write shows in the tunnel's first read.
  if (!taken->buffered.empty()) (void)server.writeAll(taken->buffered.data(), taken->buffered.size());
  runTunnel(client, server);
}

}  // namespace brindlow::apiproxy
