#include "platform/apiproxy/upgrade.h"

#include <string>

namespace brindlow::apiproxy {

bool isUpgradeRequest(const http::Header& header) {
  for (const std::string& value : header.values("Connection")) {
    std::string lower(value);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (lower.find("upgrade") != std::string::npos) return true;
  }
  return false;
}

}  // namespace brindlow::apiproxy
