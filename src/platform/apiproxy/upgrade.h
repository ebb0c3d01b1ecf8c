#pragma once
// Requests that ask to switch protocols leave the ordinary forwarding here.

#include "platform/http/header.h"

namespace brindlow::apiproxy {

// True when a "Connection" value holds "upgrade" in any letter case, also
// inside a longer word.
bool isUpgradeRequest(const http::Header& header);

}  // namespace brindlow::apiproxy
