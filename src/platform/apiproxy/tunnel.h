#pragma once
// The two-way byte tunnel between the local client and the API server after
// a switch of protocols.

#include "platform/net/stream.h"

namespace brindlow::apiproxy {

// Copies bytes both ways, each direction in a task of its own with a 32 KiB
// buffer, until either direction ends (end of stream or failure); then cuts
// the other direction off and closes the client's connection, then the
// server's. A failure is logged unless it is the tunnel's own closing.
// Returns when both copy tasks have ended and both connections are closed.
void runTunnel(net::ByteStream& client, net::ByteStream& server);

}  // namespace brindlow::apiproxy
