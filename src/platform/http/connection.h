#pragma once
// One accepted connection of the server, served to its end in the calling
// task: TLS handshake, then requests one after another until the connection
// closes or a handler takes it over.

#include <memory>

#include "platform/http/handler.h"
#include "platform/net/listener.h"

namespace brindlow::http {

void serveConnection(std::unique_ptr<net::ServerConn> conn, Handler& handler);

}  // namespace brindlow::http
