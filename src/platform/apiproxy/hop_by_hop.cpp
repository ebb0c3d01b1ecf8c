#include "platform/apiproxy/hop_by_hop.h"

#include <string>
#include <string_view>
#include <vector>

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
  // RFC 9110 7.6.1: fields listed in Connection are hop-by-hop too.
  std::vector<std::string> named;
  for (const std::string& value : header.each("Connection")) {
    for (std::string_view piece : splitCommas(value)) {
      std::string_view name = trimLineSpace(piece);
      if (!name.empty()) named.emplace_back(name);
    }
  }
  header.delIf([&](std::string_view field) {
    for (std::string_view name : kHopByHop)
      if (http::equalFold(field, name)) return true;
    for (const std::string& name : named)
      if (http::equalFold(field, name)) return true;
    return false;
  });
}

}  // namespace brindlow::apiproxy
