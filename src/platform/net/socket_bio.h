#pragma once
// An OpenSSL socket BIO whose writes never raise SIGPIPE: OpenSSL's own
// socket BIO calls write(), which would kill the process on a reset peer.
// Only for .cpp files that already use OpenSSL.

#include <openssl/bio.h>

#include <string_view>

namespace brindlow::net {

// A BIO over fd (not owned: freeing the BIO leaves fd open). Reads hand out
// prefix first (bytes already taken from the socket), then read the socket.
// Null on failure.
BIO* newSocketBio(int fd, std::string_view prefix = {});

}  // namespace brindlow::net
