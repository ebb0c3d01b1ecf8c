#pragma once
// Private to net/: the client TLS contexts, one per set of trusted roots.

#include <openssl/types.h>

#include <memory>
#include <string>

#include "platform/base/error.h"

namespace brindlow::net {

struct ClientContextRelease {
  void operator()(SSL_CTX* ctx) const;
};

// A counted reference to a client context: the cache may drop its own
// reference meanwhile without freeing the context under its holder.
using ClientContextRef = std::unique_ptr<SSL_CTX, ClientContextRelease>;

// The context for connections that trust the roots in caPem (empty: the
// system roots), made on first use and kept (the 8 used last). An SSL object
// made from it holds a reference of its own.
Result<ClientContextRef> clientContext(const std::string& caPem);

}  // namespace brindlow::net
