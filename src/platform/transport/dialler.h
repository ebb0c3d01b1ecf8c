#pragma once
// How a pool opens its TCP connections: net::dialTcp, or a chain's own
// dialler that records them (see connection_tracker.h).

#include <functional>
#include <memory>
#include <string_view>

#include "platform/base/error.h"
#include "platform/net/dial.h"
#include "platform/net/stream.h"

namespace brindlow::transport {

using Dialler =
    std::function<Result<std::unique_ptr<net::ByteStream>>(std::string_view address, const net::DialOptions& options)>;

}  // namespace brindlow::transport
