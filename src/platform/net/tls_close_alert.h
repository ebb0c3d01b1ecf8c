#pragma once
// Private to net/: the close alert, as the client stream and the server
// connection both send it. Each runs its SSL calls under its own lock and
// waits for the socket outside it; what they wait for, and when they give
// up, differ by side (see the callers).

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>

namespace brindlow::net {

// How long close() gives the close alert before it shuts the socket down.
constexpr int64_t kCloseAlertTimeoutMs = 5000;

// Writes the close alert on ssl, with the caller's lock held. When OpenSSL
// must wait for the socket, await(sslError) is called (still locked): it
// releases the lock for the wait, takes it again, and says whether to try
// again. Ends when the alert is written or cannot be, errors cleared.
template <typename Await>
void writeCloseAlert(SSL* ssl, Await await) {
  for (;;) {
    ERR_clear_error();
    int r = SSL_shutdown(ssl);
    if (r >= 0) return;
    int err = SSL_get_error(ssl, r);
    if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) {
      ERR_clear_error();
      return;
    }
    if (!await(err)) return;
  }
}

}  // namespace brindlow::net
