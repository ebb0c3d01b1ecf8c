#pragma once
// Private to net/: TLS inside TLS, toward an HTTPS proxy.

#include <openssl/types.h>

namespace brindlow::net {

class TlsClientStream;

// A BIO over the outer TLS stream for the SSL object of inner: reads and
// writes are the outer stream's non-blocking steps; what a step waits for
// lands in inner's nestedWant_, a failure in its lowerError_. Null on failure.
BIO* newNestedBio(TlsClientStream* outer, TlsClientStream* inner);

}  // namespace brindlow::net
