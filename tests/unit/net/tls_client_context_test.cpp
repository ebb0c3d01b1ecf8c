#include "platform/net/tls_client_context.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <string>

#include "unit/net/test_keys.h"

namespace brindlow::net {
namespace {

using testing::certPem;
using testing::makeKey;

std::string selfSignedRoot(const std::string& cn) { return certPem(makeKey("EC").get(), cn); }

// The common name of the one root in the context's trust store.
std::string onlyRootName(SSL_CTX* ctx) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  if (sk_X509_OBJECT_num(objects) != 1) return "";
  X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, 0));
  if (!cert) return "";
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  return cn;
}

TEST(TlsClientContext, OneContextPerRootSet) {
  std::string roots = selfSignedRoot("shared-root");
  auto first = clientContext(roots);
  auto again = clientContext(roots);
  ASSERT_TRUE(first.ok() && again.ok());
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(onlyRootName(first->get()), "shared-root");
  EXPECT_FALSE(clientContext("no certificate here").ok());
}

// A context pushed out of the cache while a handshake still holds it stays
// whole until that holder lets go.
TEST(TlsClientContext, AHeldContextOutlivesItsEviction) {
  auto held = clientContext(selfSignedRoot("held-root"));
  ASSERT_TRUE(held.ok()) << held.error().what();
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(clientContext(selfSignedRoot("other-" + std::to_string(i))).ok());
  SSL* ssl = SSL_new(held->get());
  ASSERT_NE(ssl, nullptr);
  EXPECT_EQ(onlyRootName(SSL_get_SSL_CTX(ssl)), "held-root");
  SSL_free(ssl);
}

}  // namespace
}  // namespace brindlow::net
