#pragma once
// An OpenSSL socket BIO whose writes never raise SIGPIPE: OpenSSL's own
// socket BIO calls write(), which would kill the process on a reset peer.
// Only for .cpp files that already use OpenSSL.

#include <openssl/bio.h>

namespace brindlow::net {

// A BIO over fd (not owned: closing the BIO leaves fd open). Null on failure.
BIO* newSocketBio(int fd);

}  // namespace brindlow::net
