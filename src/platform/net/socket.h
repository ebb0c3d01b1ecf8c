#pragma once
// Small socket helpers shared by listeners and dialers.

#include <sys/socket.h>

#include <string>

#include "platform/net/listener.h"

#ifndef MSG_NOSIGNAL
// macOS has no such flag; SO_NOSIGPIPE on the socket does the same there.
#define MSG_NOSIGNAL 0
#endif

namespace brindlow::net {

// TCP no-delay plus keep-alive: first probe after idleSeconds without
// traffic, then every intervalSeconds, given up after count probes.
void setNoDelayAndKeepAlive(int fd, int idleSeconds, int intervalSeconds, int count);

// The peer address of a connected socket as "host:port" / "[v6]:port".
std::string peerAddress(int fd);

// The listen queue length: the system's maximum, 128 when it cannot be read
// or reads 0, never above 65535.
int listenBacklog();

// A plain TCP connection over a connected socket; owns fd.
std::unique_ptr<ServerConn> makeTcpConn(int fd);
// The same with the peer address already known (as peerAddress() gives it).
std::unique_ptr<ServerConn> makeTcpConn(int fd, std::string remote);

}  // namespace brindlow::net
