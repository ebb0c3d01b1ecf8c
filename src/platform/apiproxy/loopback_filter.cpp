/*
 * Guards the API proxy against requests that a web page could make a browser send to it: the Host
 * name, without its port, and every web Origin must name a loopback host. checkLoopback does the
 * deciding and the handler only acts on its result. A refused request never reaches the next
 * handler and gets a 403 carrying the reason.
 */
#include "platform/apiproxy/loopback_filter.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "platform/apiproxy/replies.h"
#include "platform/base/quote.h"
#include "platform/base/text.h"
#include "platform/log/log.h"

namespace brindlow::apiproxy {

namespace {

// Dotted decimal with exactly four parts, as browsers send an IPv4 host.
bool isIpv4InLoopbackNet(std::string_view host) {
  // Fifteen characters is the longest dotted quad, so longer hosts are refused before any copy is
  // made.
  if (host.empty() || host.size() > 15) return false;
  for (char c : host)
    if ((c < '0' || c > '9') && c != '.') return false;
  in_addr addr{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

// The host of "host", "host:port", "[v6]" or "[v6]:port"; brackets kept.
std::string_view withoutPort(std::string_view hostport) {
  // "[::1]:8080" keeps "[::1]"; "localhost:8001" keeps "localhost"; a host without a colon is
  // returned whole.
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    return close == std::string_view::npos ? hostport : hostport.substr(0, close + 1);
  }
  size_t colon = hostport.rfind(':');
  return colon == std::string_view::npos ? hostport : hostport.substr(0, colon);
}

// "http://host:port" → true with the host part; false for origins that
// name no network host of the web.
bool webOriginHost(std::string_view origin, std::string_view* host) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme = lowerAscii(origin.substr(0, sep));
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") return false;
  std::string_view rest = origin.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  *host = withoutPort(rest);
  return true;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  std::string h = lowerAscii(host);
  if (h == "localhost") return true;
  static constexpr std::string_view kSuffix = ".localhost";
  // The size test keeps a bare ".localhost" from matching the suffix.
  if (h.size() > kSuffix.size() && h.compare(h.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) return true;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    in6_addr addr{};
    // A bracketed host that does not parse as IPv6 is refused here and never reaches the IPv4
    // test.
    if (inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &addr) != 1) return false;
    return std::memcmp(&addr, &in6addr_loopback, sizeof addr) == 0;
  }
  return isIpv4InLoopbackNet(h);
}

Result<void> checkLoopback(std::string_view host, const http::Header& header) {
  if (!host.empty()) {
    std::string_view name = withoutPort(host);
    if (!isLoopbackHost(name)) return Error("forbidden: host " + quote(name) + " is not a loopback name");
  }
  // Every Origin value is checked, and the first foreign one refuses the request.
  for (const std::string& origin : header.each("Origin")) {
    std::string_view originHost;
    if (webOriginHost(origin, &originHost) && !isLoopbackHost(originHost))
      return Error("forbidden: origin " + quote(origin) + " is not a loopback origin");
  }
  return {};
}

void LoopbackFilter::serve(http::ResponseWriter& w, http::Request& r) {
  auto allowed = checkLoopback(r.host, r.header);
  // Only an allowed request is passed on; a refused one ends here with the 403.
  if (allowed) {
    next_.serve(w, r);
    return;
  }
  // Only the reason: the request's other fields may carry credentials.
  std::string_view reason = allowed.error().message();
  LOG_WARNING("Refused request from ", r.remoteAddr, ": ", reason);
  replyText(w, 403, reason);
}

}  // namespace brindlow::apiproxy
