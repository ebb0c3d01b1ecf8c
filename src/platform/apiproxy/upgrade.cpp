/*
 * Recognizes requests that ask to switch protocols.
 */
#include "platform/apiproxy/upgrade.h"

#include <string>

#include "platform/base/text.h"

namespace brindlow::apiproxy {

bool isUpgradeRequest(const http::Header& header) {
  for (const std::string& value : header.each("Connection")) {
    // "keep-alive, Upgrade" matches.
    if (lowerAscii(value).find("upgrade") != std::string::npos) return true;
  }
  return false;
}

}  // namespace brindlow::apiproxy
