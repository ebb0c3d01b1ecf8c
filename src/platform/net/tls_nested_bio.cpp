/*
 * Turns an outer TLS stream into a BIO so that an inner SSL object can run TLS over it. Each read
 * or write calls the outer stream's non-blocking step and turns its count into a BIO result. A
 * wait sets the retry flag and records its direction in the inner stream's nestedWant_; a failure
 * leaves its error in the inner stream's lowerError_.
 */
#include "platform/net/tls_nested_bio.h"

#include <openssl/bio.h>

#include "platform/net/tls_client_stream.h"

namespace brindlow::net {

namespace {

struct NestedLink {
  TlsClientStream* outer;
  TlsClientStream* inner;
};

int nestedRead(BIO* bio, char* data, int len) {
  auto* link = static_cast<NestedLink*>(BIO_get_data(bio));
  // Cleared first, so that a failure after an earlier wait is not taken for another retry.
  BIO_clear_retry_flags(bio);
  Want want = Want::Read;
  int n = link->outer->tryRead(data, len, &want, &link->inner->lowerError_);
  if (n == -1) {
    link->inner->nestedWant_ = want;
    BIO_set_retry_read(bio);
    return -1;
  }
  // The flag lets BIO_CTRL_EOF report the end; a -2 becomes -1 with no retry flag set, which the
  // SSL object takes as a failure.
  if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return n < 0 ? -1 : n;
}

int nestedWrite(BIO* bio, const char* data, int len) {
  auto* link = static_cast<NestedLink*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  Want want = Want::Write;
  int n = link->outer->tryWrite(data, len, &want, &link->inner->lowerError_);
  if (n == -1) {
    link->inner->nestedWant_ = want;
    BIO_set_retry_write(bio);
    return -1;
  }
  return n <= 0 ? -1 : n;
}

long nestedCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    // Writes go straight to the outer stream, so nothing is buffered here to flush.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

int nestedCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int nestedDestroy(BIO* bio) {
  delete static_cast<NestedLink*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

}  // namespace

BIO* newNestedBio(TlsClientStream* outer, TlsClientStream* inner) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brindlow tls in tls");
    BIO_meth_set_write(m, nestedWrite);
    BIO_meth_set_read(m, nestedRead);
    BIO_meth_set_ctrl(m, nestedCtrl);
    BIO_meth_set_create(m, nestedCreate);
    BIO_meth_set_destroy(m, nestedDestroy);
    return m;
  }();
  BIO* bio = BIO_new(method);
  if (bio) BIO_set_data(bio, new NestedLink{outer, inner});
  return bio;
}

}  // namespace brindlow::net
