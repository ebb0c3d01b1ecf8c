#include "platform/apiproxy/forwarder.h"

#include <mutex>

#include "platform/apiproxy/answer_relay.h"
#include "platform/apiproxy/forwarding_location.h"
#include "platform/apiproxy/hop_by_hop.h"
#include "platform/apiproxy/replies.h"
#include "platform/apiproxy/upgrade.h"
#include "platform/apiproxy/upgrade_attempt.h"

namespace brindlow::apiproxy {

namespace {

// The host part of "host:port" / "[v6]:port".
std::string peerIp(const std::string& remoteAddr) {
  std::string host = remoteAddr;
  size_t colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) host.resize(colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

bool listsTrailers(const http::Header& header) {
  for (const std::string& value : header.each("Te"))
    if (http::hasToken(value, "trailers")) return true;
  return false;
}

// Interim answers may arrive from the pool's own task, also after the
// exchange has returned: they reach the local answer only before that.
struct InterimRelay {
  std::mutex mu;
  http::ResponseWriter* w;
  bool ended = false;

  explicit InterimRelay(http::ResponseWriter& writer) : w(&writer) {}

  void relay(int status, const http::Header& header) {
    std::lock_guard lock(mu);
    if (ended) return;
    http::Header& out = w->header();
    for (const auto& [name, value] : header.fields()) out.add(name, value);
    w->writeHeader(status);
    // Interim fields must not stay for the final answer.
    out.clear();
  }

  void end() {
    std::lock_guard lock(mu);
    ended = true;
  }
};

}  // namespace

Forwarder::Forwarder(http::Url location, std::shared_ptr<transport::RoundTripper> chain,
                     std::shared_ptr<const UpgradeAttempt> upgrade)
    : location_(std::move(location)),
      locationPath_(location_.escapedPath()),
      chain_(std::move(chain)),
      upgrade_(std::move(upgrade)) {}

transport::OutboundRequest Forwarder::outboundRequest(const http::Request& r, OutboundKind kind) const {
  return outbound(r, http::Header(r.header), kind);
}

transport::OutboundRequest Forwarder::outbound(const http::Request& r, http::Header header, OutboundKind kind) const {
  transport::OutboundRequest out;
  out.method = r.method;
  out.scheme = location_.scheme;
  out.host = location_.host;
  if (kind == OutboundKind::Ordinary) {
    http::Url requestPath;
    requestPath.path = r.path;
    requestPath.rawPath = r.rawPath;
    // The path as sent goes out when it still decodes to the path (an escaped
    // "/" stays escaped); otherwise the standard escaping of the path.
    out.path = joinPath(locationPath_, requestPath.escapedPath());
  } else {
    http::Url joined;
    joined.path = joinPath(location_.path, r.path);
    joined.rawPath = r.rawPath;
    out.path = joined.escapedPath();
  }
  if (out.path.empty()) out.path = "/";
  out.rawQuery = r.rawQuery;
  out.hostHeader = location_.host;

  out.header = std::move(header);
  if (kind == OutboundKind::Ordinary) {
    bool trailers = listsTrailers(out.header);
    removeHopByHop(out.header);
    if (trailers) out.header.set("Te", "trailers");
  }
  std::string forwardedFor;
  for (const std::string& v : out.header.each("X-Forwarded-For")) {
    forwardedFor += v;
    forwardedFor += ", ";
  }
  forwardedFor += peerIp(r.remoteAddr);
  out.header.set("X-Forwarded-For", forwardedFor);
  out.contentLength = r.contentLength;
  return out;
}

void Forwarder::serve(http::ResponseWriter& w, http::Request& r) {
  if (upgrade_ && isUpgradeRequest(r.header)) {
    upgrade_->serve(w, r, outboundRequest(r, OutboundKind::Upgrade));
    return;
  }
  if (location_.path.empty() && (r.method == "GET" || r.method == "HEAD") &&
      (r.path.empty() || r.path.back() != '/')) {
    // A location without a path: the API server expects a directory form.
    w.header().set("Location", http::escapePath(r.path + "/") + (r.rawQuery.empty() ? "" : "?" + r.rawQuery));
    w.writeHeader(301);
    return;
  }

  // The request's fields move to the outbound copy: nothing reads them
  // after this stage.
  transport::OutboundRequest out = outbound(r, std::move(r.header), OutboundKind::Ordinary);
  if (out.contentLength != 0) out.body = r.body;
  out.cancel = r.cancel;
  auto interim = std::make_shared<InterimRelay>(w);
  out.onInterim = [interim](int status, const http::Header& header) { interim->relay(status, header); };

  auto answer = chain_->roundTrip(out);
  interim->end();
  if (answer.ok() && (answer.value()->status < 100 || answer.value()->status > 999)) {
    answer = Error("invalid status code " + std::to_string(answer.value()->status));
  }
  if (!answer.ok()) {
    replyProxyError(w, answer.error().what());
    return;
  }
  relayAnswer(w, *answer.value(), r.cancel);
  // An answer that came before the whole request body went (an early 413,
  // say) reaches the client now: letting the answer go waits for the body's
  // sender, which may wait on the client.
  if (out.body) w.finish();
}

}  // namespace brindlow::apiproxy
