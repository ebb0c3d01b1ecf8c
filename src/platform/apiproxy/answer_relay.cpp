#include "platform/apiproxy/answer_relay.h"

#include <memory>
#include <string>
#include <vector>

#include "platform/apiproxy/flush_timer.h"
#include "platform/apiproxy/hop_by_hop.h"
#include "platform/base/allocator.h"
#include "platform/base/text.h"
#include "platform/log/log.h"

namespace brindlow::apiproxy {

namespace {

// Names the answer's "Trailer" fields announce, canonical and each once.
std::vector<std::string> announcedTrailers(const http::Header& header) {
  std::vector<std::string> names;
  for (const std::string& value : header.each("Trailer")) {
    for (std::string_view piece : splitCommas(value)) {
      std::string_view name = trimHttpSpace(piece);
      if (name.empty()) continue;
      std::string canonical = http::canonicalName(name);
      bool seen = false;
      for (const auto& n : names) seen = seen || n == canonical;
      if (!seen) names.push_back(std::move(canonical));
    }
  }
  return names;
}

// Event streams and bodies of unknown length go out piece by piece.
bool flushEachWrite(const transport::Response& answer) {
  if (answer.contentLength < 0) return true;
  const std::string* type = answer.header.get("Content-Type");
  return type && http::isMediaType(*type, "text/event-stream");
}

}  // namespace

void relayAnswer(http::ResponseWriter& w, transport::Response& answer, Cancellation* cancel) {
  std::vector<std::string> trailers = announcedTrailers(answer.header);
  const bool eachWrite = flushEachWrite(answer);
  removeHopByHop(answer.header);
  // The answer's fields move over: they are not read again.
  http::Header& out = w.header();
  out.append(std::move(answer.header));
  if (!trailers.empty()) {
    std::string joined;
    for (const auto& name : trailers) joined += (joined.empty() ? "" : ", ") + name;
    out.add("Trailer", joined);
  }
  w.writeHeader(answer.status);

  LatencyWriter writer(w, eachWrite ? std::chrono::milliseconds(-1) : kFlushInterval);
  writer.start();
  // The task's own buffer (its stack is small), kept between its answers;
  // an idle keep-alive connection's task gives it back.
  char* buf = taskBuffer();
  for (;;) {
    auto n = answer.body->read(buf, kTaskBufferSize);
    if (n && *n == 0) break;
    if (!n) {
      writer.stop();
      if (!(cancel && cancel->cancelled())) {
        log::plain(std::string("httputil: ReverseProxy read error during body copy: ") + n.error().message());
      }
      answer.body.reset();  // gives the API server's connection up
      w.abort();
      return;
    }
    if (!writer.write(buf, *n)) {
      writer.stop();
      answer.body.reset();
      w.abort();
      return;
    }
  }
  writer.stop();

  const http::Header& received = answer.body->trailer();
  if (!trailers.empty() || !received.empty()) {
    // A flushed answer is chunked, so the trailers have a place even when
    // the body is short.
    w.flush();
    for (const auto& [name, value] : received.fields()) w.trailer().add(name, value);
  }
}

}  // namespace brindlow::apiproxy
