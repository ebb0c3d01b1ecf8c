#pragma once
// Requests that ask to switch protocols leave the ordinary forwarding here.

#include "platform/http/handler.h"
#include "platform/http/header.h"

namespace brindlow::apiproxy {

// True when a "Connection" value holds "upgrade" in any letter case, also
// inside a longer word.
bool isUpgradeRequest(const http::Header& header);

// Answers an upgrade request completely. Tunnels are not built yet: the
// answer is 501 with a plain-text reason.
void serveUpgrade(http::ResponseWriter& w, http::Request& r);

}  // namespace brindlow::apiproxy
