#include "platform/net/key_pair.h"

#include <gtest/gtest.h>

#include "unit/net/test_keys.h"
#include "platform/net/pem.h"
#include "platform/net/tls_listener.h"

namespace brindlow::net {
namespace {

using testing::certPem;
using testing::keyPem;
using testing::makeKey;

std::string derOf(const std::string& pem) {
  std::string_view rest;
  return decodePem(pem, &rest)->bytes;
}

TEST(ParseKeyPair, KeyFormsAndKinds) {
  struct Case {
    const char* name;
    std::string kind, param;
    bool traditional;
    KeyKind want;
    size_t modulusBytes;
    uint16_t tls13Scheme;
  } cases[] = {
      {"rsa pkcs8", "RSA", "2048", false, KeyKind::Rsa, 256, 0},
      {"rsa pkcs1", "RSA", "1024", true, KeyKind::Rsa, 128, 0},
      {"p-256 pkcs8", "EC", "P-256", false, KeyKind::Ecdsa, 0, 0x0403},
      {"p-256 sec1", "EC", "P-256", true, KeyKind::Ecdsa, 0, 0x0403},
      {"p-384 sec1", "EC", "P-384", true, KeyKind::Ecdsa, 0, 0x0503},
      {"p-521 pkcs8", "EC", "P-521", false, KeyKind::Ecdsa, 0, 0x0603},
      {"p-224 pkcs8", "EC", "P-224", false, KeyKind::Ecdsa, 0, 0},
      {"ed25519", "ED25519", "", false, KeyKind::Ed25519, 0, 0},
  };
  for (const auto& c : cases) {
    auto key = makeKey(c.kind, c.param);
    auto parsed = parseKeyPair(certPem(key.get(), "x"), keyPem(key.get(), c.traditional));
    ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().what();
    EXPECT_EQ(parsed.value()->kind(), c.want) << c.name;
    EXPECT_EQ(parsed.value()->rsaModulusBytes(), c.modulusBytes) << c.name;
    EXPECT_EQ(parsed.value()->ecdsaTls13Scheme(), c.tls13Scheme) << c.name;
  }
}

TEST(ParseKeyPair, KeysNotTaken) {
  auto leafKey = makeKey("EC", "P-256");
  std::string leaf = certPem(leafKey.get(), "x");
  auto k1 = makeKey("EC", "secp256k1");
  struct Case {
    const char* name;
    std::string key;
    const char* want;
  } cases[] = {
      {"secp256k1 sec1", keyPem(k1.get(), true), "tls: failed to parse private key"},
      {"secp256k1 pkcs8", keyPem(k1.get()), "tls: failed to parse private key"},
      {"ed448", keyPem(makeKey("ED448").get()), "tls: found unknown private key type in PKCS#8 wrapping"},
      {"x25519", keyPem(makeKey("X25519").get()), "tls: found unknown private key type in PKCS#8 wrapping"},
      // PKCS #8 contents under a PKCS #1 label: the type only has to end in " PRIVATE KEY".
      {"relabelled", [&] {
         std::string pem = keyPem(leafKey.get());
         std::string out = "-----BEGIN RSA PRIVATE KEY-----" + pem.substr(pem.find('\n'));
         return out.replace(out.find("-----END PRIVATE KEY-----"), 25, "-----END RSA PRIVATE KEY-----");
       }(),
       nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parseKeyPair(leaf, c.key);
    if (c.want == nullptr) {
      EXPECT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().what();
    } else {
      ASSERT_FALSE(parsed.ok()) << c.name;
      EXPECT_STREQ(parsed.error().what(), c.want) << c.name;
    }
  }
}

TEST(ParseKeyPair, ChainKeptInTextOrderAndOnlyTheLeafParsed) {
  auto rootKey = makeKey("EC");
  auto leafKey = makeKey("EC");
  std::string root = certPem(rootKey.get(), "root");
  std::string leaf = certPem(leafKey.get(), "leaf", rootKey.get(), "root");
  std::string junk = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  auto parsed = parseKeyPair(leaf + junk + root, keyPem(leafKey.get()));
  ASSERT_TRUE(parsed.ok()) << parsed.error().what();
  const auto& chain = parsed.value()->chainDer();
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], derOf(leaf));
  EXPECT_EQ(chain[1], "not a certificate");
  EXPECT_EQ(chain[2], derOf(root));

  // The same texts cannot be served: OpenSSL sends only certificates it parsed.
  auto listener = listenTls(parsed.value());
  ASSERT_FALSE(listener.ok());
  EXPECT_STREQ(listener.error().what(), "tls: cannot present certificate 2 of the chain: x509: malformed certificate");
}

TEST(ParseKeyPair, TrailingBytesAfterTheLeaf) {
  auto key = makeKey("EC");
  std::string der = derOf(certPem(key.get(), "x")) + "!";
  std::string b64(4 * (der.size() / 3 + 1), '\0');
  b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                 reinterpret_cast<const unsigned char*>(der.data()),
                                                 static_cast<int>(der.size()))));
  auto parsed = parseKeyPair("-----BEGIN CERTIFICATE-----\n" + b64 + "\n-----END CERTIFICATE-----\n",
                             keyPem(key.get()));
  ASSERT_FALSE(parsed.ok());
  EXPECT_STREQ(parsed.error().what(), "x509: trailing data");
}

}  // namespace
}  // namespace brindlow::net
