#include "platform/apiproxy/hop_by_hop.h"

#include <string>
#include <string_view>

#include "platform/base/text.h"

namespace brindlow::apiproxy {

namespace {

// RFC 9110 7.6.1 and the older names proxies still meet: these describe the
// connection they arrived on, not the message. "Te" is set again by the
// forwarder when the client accepts trailers.
constexpr std::string_view kHopByHop[] = {
    "Connection",          //
    "Proxy-Connection",    // non-standard, sent by old clients
    "Keep-Alive",          //
    "Proxy-Authenticate",  //
    "Proxy-Authorization", // credentials for a proxy in front of us, never for the API server
    "Te",                  //
    "Trailer",             // announced again from the answer's own trailers
    "Transfer-Encoding",   //
    "Upgrade",             //
};

}  // namespace

void removeHopByHop(http::Header& header) {
  // RFC 9110 7.6.1: fields listed in Connection are hop-by-hop too. The
  // lists are copied out first (the removal moves fields around); a usual
  // value ("keep-alive", "close") fits the string without a heap block.
  std::string listed;
  for (const std::string& value : header.each("Connection")) {
    if (!listed.empty()) listed += ',';
    listed += value;
  }
  header.delIf([&](std::string_view field) {
    for (std::string_view name : kHopByHop)
      if (http::equalFold(field, name)) return true;
    for (std::string_view rest = listed; !rest.empty();) {
      size_t comma = rest.find(',');
      std::string_view name = trimLineSpace(rest.substr(0, comma));
      if (!name.empty() && http::equalFold(field, name)) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return false;
  });
}

}  // namespace brindlow::apiproxy
