#pragma once
// Header fields that belong to one connection and must not be forwarded.

#include "platform/http/header.h"

namespace brindlow::apiproxy {

// Removes the fields named in "Connection" values, then the fixed hop-by-hop
// fields ("Connection" itself among them).
void removeHopByHop(http::Header& header);

}  // namespace brindlow::apiproxy
