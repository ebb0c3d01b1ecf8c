#pragma once
// Private to net/: the client TLS contexts, one per set of trusted roots.

#include <openssl/types.h>

#include <string>

#include "platform/base/error.h"

namespace brindlow::net {

// The context for connections that trust the roots in caPem (empty: the
// system roots), made on first use and kept (the 8 used last). The cache
// keeps its reference: an SSL object made from it holds its own.
Result<SSL_CTX*> clientContext(const std::string& caPem);

}  // namespace brindlow::net
