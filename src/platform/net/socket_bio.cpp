/*
 * Provides a custom OpenSSL BIO over a connected socket descriptor: writes go through send() with
 * MSG_NOSIGNAL, and reads hand out a saved prefix before calling recv(). newSocketBio attaches a
 * heap SocketState with the descriptor, the prefix and a read position, and bioDestroy deletes it
 * when OpenSSL frees the BIO, leaving the descriptor open. Retry flags are cleared on each call
 * and set again on EAGAIN, so SSL reports WANT_READ or WANT_WRITE to a non-blocking caller.
 */
#include "platform/net/socket_bio.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace brindlow::net {

namespace {

struct SocketState {
  int fd;
  std::string prefix;  // handed out before the socket is read
  // Count of prefix bytes already handed out; reads go to the socket once it reaches
  // prefix.size().
  size_t pos = 0;
};

SocketState* stateOf(BIO* bio) { return static_cast<SocketState*>(BIO_get_data(bio)); }

int bioWrite(BIO* bio, const char* data, int len) {
  int fd = stateOf(bio)->fd;
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    // The retry flag makes SSL_get_error report SSL_ERROR_WANT_WRITE instead of a system error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

int bioRead(BIO* bio, char* data, int len) {
  SocketState* s = stateOf(bio);
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  if (s->pos < s->prefix.size()) {
    // Example: a 10-byte prefix, pos 6 and len 100 give n = 4; the next read calls recv().
    size_t n = std::min(s->prefix.size() - s->pos, static_cast<size_t>(len));
    std::memcpy(data, s->prefix.data() + s->pos, n);
    s->pos += n;
    return static_cast<int>(n);
  }
  for (;;) {
    ssize_t n = ::recv(s->fd, data, static_cast<size_t>(len), 0);
    if (n >= 0) {
      // recv() returning 0 is the peer's orderly end; the flag lets BIO_CTRL_EOF report it.
      if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
      return static_cast<int>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

long bioCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    case BIO_CTRL_PENDING: {
      SocketState* s = stateOf(bio);
      // Only unread prefix bytes count as pending, not data waiting in the socket.
      return s ? static_cast<long>(s->prefix.size() - s->pos) : 0;
    }
    default:
      return 0;
  }
}

int bioPuts(BIO* bio, const char* s) { return bioWrite(bio, s, static_cast<int>(strlen(s))); }

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int bioDestroy(BIO* bio) {
  delete stateOf(bio);
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                  "brindlow socket");
    BIO_meth_set_write(bm, bioWrite);
    BIO_meth_set_read(bm, bioRead);
    BIO_meth_set_puts(bm, bioPuts);
    BIO_meth_set_ctrl(bm, bioCtrl);
    BIO_meth_set_create(bm, bioCreate);
    BIO_meth_set_destroy(bm, bioDestroy);
    return bm;
  }();
  return m;
}

}  // namespace

BIO* newSocketBio(int fd, std::string_view prefix) {
  BIO* bio = BIO_new(method());
  if (bio) BIO_set_data(bio, new SocketState{fd, std::string(prefix)});
  return bio;
}

}  // namespace brindlow::net
