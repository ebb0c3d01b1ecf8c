/*
 * Feeds decideHello hand-built ClientHello fields and checks its choices and the error and alert
 * it gives on refusal. The choices cover the version, the TLS 1.3 suite order, the key-exchange
 * group, signature support for the server key, and whether to send a ticket. Hello owns the
 * extension bodies as strings and view() lends string_views into them, so a Hello must outlive any
 * view taken from it. The helpers encode big-endian 16-bit values with 8- or 16-bit length
 * prefixes, and tls13 and tls12 build baseline hellos that each case alters. A last test covers
 * serverNameFromExtension.
 */
#include "platform/net/tls_hello_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace brindlow::net {
namespace {

std::string u16s(const std::vector<uint16_t>& values) {
  std::string out;
  for (uint16_t v : values) {
    // High byte first, so 0x1301 becomes the bytes 0x13 0x01.
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xff);
  }
  return out;
}

// Prefixes a two-byte length, so a 4-byte body gets 00 04; the cast wraps lengths above 65535.
std::string withLen16(const std::string& body) { return u16s({static_cast<uint16_t>(body.size())}) + body; }
// Prefixes a one-byte length; the cast wraps lengths above 255.
std::string withLen8(const std::string& body) { return std::string(1, static_cast<char>(body.size())) + body; }

// A ClientHello's fields, owning the bytes the view points into.
struct Hello {
  uint16_t legacy = 0x0303;
  std::string suites;
  // nullopt means the extension is absent, which differs from an empty string, an extension
  // present with no bytes.
  std::optional<std::string> versions, groups, points, sigalgs, shares, modes;

  ClientHelloView view() const {
    ClientHelloView v;
    v.legacyVersion = legacy;
    v.cipherSuites = suites;
    // An absent field stays absent; a present one becomes a view into this Hello's own string.
    auto opt = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
      if (!s) return std::nullopt;
      return std::string_view(*s);
    };
    v.supportedVersions = opt(versions);
    v.supportedGroups = opt(groups);
    v.pointFormats = opt(points);
    v.signatureAlgorithms = opt(sigalgs);
    v.keyShare = opt(shares);
    v.pskModes = opt(modes);
    return v;
  }
};

std::string shareList(const std::vector<uint16_t>& groups) {
  std::string entries;
  // Each entry is a group code followed by a 32-byte dummy key with its 16-bit length, and the
  // list gets its own 16-bit length, so shareList({}) is just 00 00.
  for (uint16_t g : groups) entries += u16s({g}) + withLen16(std::string(32, 'k'));
  return withLen16(entries);
}

Hello tls13(const std::vector<uint16_t>& suites) {
  Hello h;
  h.suites = u16s(suites);
  // The versions list offers 0x0304 before 0x0303, the order the "list, 1.3 first" case relies on.
  h.versions = withLen8(u16s({0x0304, 0x0303}));
  h.groups = withLen16(u16s({kGroupX25519, kGroupP256}));
  h.sigalgs = withLen16(u16s({0x0403, 0x0804, 0x0807}));
  h.shares = shareList({kGroupX25519});
  // A single mode byte of 1, which the ticket test treats as resumption with key exchange.
  h.modes = withLen8("\x01");
  return h;
}

// No versions list, so the legacy field decides the version, and a point format list is included.
Hello tls12(const std::vector<uint16_t>& suites) {
  Hello h;
  h.suites = u16s(suites);
  h.groups = withLen16(u16s({kGroupP384, kGroupX25519}));
  // A point list holding the single byte 0; the "compressed points only" case swaps in 1 and is
  // refused.
  h.points = withLen8(std::string(1, '\0'));
  h.sigalgs = withLen16(u16s({0x0401, 0x0403}));
  return h;
}

// The second field is 256 here, against 128 in the cases named for a 1024-bit key.
const EndpointKey kRsa{KeyKind::Rsa, 256, 0};
const EndpointKey kEcdsa{KeyKind::Ecdsa, 0, 0x0403};
const EndpointKey kEd25519{KeyKind::Ed25519, 0, 0};

const char kNoCipher[] = "tls: no cipher suite supported by both client and server";
const char kNoGroup[] = "tls: no key exchanges supported by both client and server";
const char kNoSignature[] = "tls: peer doesn't support any of the certificate's signature algorithms";

TEST(DecideHello, Versions) {
  struct Case {
    const char* name;
    Hello hello;
    uint16_t want;  // 0: refused
    std::string error;
    // Only order12 expects tls13Passed: its list offers 1.3 but puts 1.2 first.
    bool passed = false;
  };
  Hello noList = tls12({0xc030});
  Hello tls11 = noList;
  tls11.legacy = 0x0302;
  Hello ssl3 = noList;
  ssl3.legacy = 0x0300;
  Hello order12 = tls13({0x1301, 0xc030});
  order12.versions = withLen8(u16s({0x0303, 0x0304}));
  order12.points = withLen8(std::string(1, '\0'));
  Hello grease = tls13({0x1301});
  grease.versions = withLen8(u16s({0x0a0a, 0x0302, 0x0301}));
  Hello broken = tls13({0x1301});
  // The extra byte breaks the list's length, so the legacy 0x0301 decides, and the error lists
  // [301].
  broken.versions = withLen8(u16s({0x0304})) + "x";  // malformed: counts as absent
  broken.legacy = 0x0301;
  Case cases[] = {
      {"list, 1.3 first", tls13({0x1301}), 0x0304, ""},
      {"list, 1.2 first", order12, 0x0303, "", true},
      {"no list, 1.2 hello", noList, 0x0303, ""},
      {"no list, 1.1 hello", tls11, 0, "tls: client offered only unsupported versions: [302 301]"},
      {"no list, ssl 3", ssl3, 0, "tls: client offered only unsupported versions: [300]"},
      {"list of old versions", grease, 0, "tls: client offered only unsupported versions: [a0a 302 301]"},
      {"malformed list", broken, 0, "tls: client offered only unsupported versions: [301]"},
  };
  // Every hello is judged against the RSA key with the hardware flag set.
  for (const auto& c : cases) {
    HelloDecision d = decideHello(c.hello.view(), kRsa, true);
    EXPECT_EQ(d.ok, c.want != 0) << c.name;
    EXPECT_EQ(d.version, c.want) << c.name;
    EXPECT_EQ(d.error, c.error) << c.name;
    EXPECT_EQ(d.tls13Passed, c.passed) << c.name;
    if (!d.ok) {
      // Every version refusal must carry the protocol_version alert.
      EXPECT_EQ(d.alert, kAlertProtocolVersion) << c.name;
    }
  }
}

TEST(DecideHello, Tls12SuitesGroupsAndFallback) {
  struct Case {
    const char* name;
    Hello hello;
    EndpointKey key;
    bool ok;
    uint16_t group = 0;
    std::string error = "";
    uint8_t alert = 0;
  };
  // In TLS 1.2, a hello whose groups or point formats rule out every group is refused with the
  // no-cipher error, not the no-group error used in the TLS 1.3 test.
  Hello noGroups = tls12({0xc030});
  noGroups.groups.reset();
  Hello onlyX448 = tls12({0xc030});
  onlyX448.groups = withLen16(u16s({0x001e}));
  Hello compressed = tls12({0xc030});
  compressed.points = withLen8("\x01");
  Hello noPoints = tls12({0xc030});
  // A missing point format list is accepted, unlike a list without the 0 format.
  noPoints.points.reset();
  // The fallback signal code follows a real suite, and its presence alone causes the refusal.
  Hello fallback = tls12({0xc030, 0x5600});
  Case cases[] = {
      {"rsa suite", tls12({0xc014}), kRsa, true, kGroupP384},
      {"rsa key, ecdsa suites", tls12({0xc02c, 0xc00a}), kRsa, false, 0, kNoCipher, kAlertHandshakeFailure},
      {"ecdsa key, rsa suites", tls12({0xc030}), kEcdsa, false, 0, kNoCipher, kAlertHandshakeFailure},
      {"ed25519 key, ecdsa suite", tls12({0xc00a}), kEd25519, false, 0, kNoSignature, kAlertHandshakeFailure},
      {"suite outside the four", tls12({0xc02f, 0x009c}), kRsa, false, 0, kNoCipher, kAlertHandshakeFailure},
      {"no named groups", noGroups, kRsa, false, 0, kNoCipher, kAlertHandshakeFailure},
      {"only X448", onlyX448, kRsa, false, 0, kNoCipher, kAlertHandshakeFailure},
      {"compressed points only", compressed, kRsa, false, 0, kNoCipher, kAlertHandshakeFailure},
      {"no point format list", noPoints, kRsa, true, kGroupP384},
      {"fallback signal", fallback, kRsa, false, 0, "tls: client using inappropriate protocol fallback",
       kAlertInappropriateFallback},
  };
  for (const auto& c : cases) {
    HelloDecision d = decideHello(c.hello.view(), c.key, true);
    EXPECT_EQ(d.ok, c.ok) << c.name;
    EXPECT_EQ(d.error, c.error) << c.name;
    EXPECT_EQ(d.alert, c.alert) << c.name;
    if (c.ok) {
      EXPECT_EQ(d.version, 0x0303) << c.name;
      // The RSA cases expect P-384, the first group tls12 lists.
      EXPECT_EQ(d.group, c.group) << c.name;
    }
  }
}

TEST(DecideHello, SignatureAlgorithms) {
  struct Case {
    const char* name;
    bool tls13;
    EndpointKey key;
    std::optional<std::vector<uint16_t>> schemes;
    bool ok;
  } cases[] = {
      {"1.3 rsa pss", true, kRsa, {{0x0804}}, true},
      {"1.3 rsa pkcs1 only", true, kRsa, {{0x0401, 0x0201}}, false},
      {"1.3 rsa pss sha512 on a 1024-bit key", true, EndpointKey{KeyKind::Rsa, 128, 0}, {{0x0806}}, false},
      {"1.3 rsa pss sha256 on a 1024-bit key", true, EndpointKey{KeyKind::Rsa, 128, 0}, {{0x0804}}, true},
      {"1.3 p-256 key, p-384 scheme", true, kEcdsa, {{0x0503}}, false},
      {"1.3 p-256 key", true, kEcdsa, {{0x0503, 0x0403}}, true},
      {"1.3 p-224 key", true, EndpointKey{KeyKind::Ecdsa, 0, 0}, {{0x0403, 0x0503, 0x0603}}, false},
      {"1.3 no list", true, kRsa, std::nullopt, false},
      {"1.3 ed25519", true, kEd25519, {{0x0807}}, true},
      {"1.2 rsa pkcs1 sha1", false, kRsa, {{0x0201}}, true},
      {"1.2 p-256 key, p-384 scheme", false, kEcdsa, {{0x0503}}, true},
      {"1.2 no list, rsa", false, kRsa, std::nullopt, true},
      {"1.2 no list, ed25519", false, kEd25519, std::nullopt, false},
      {"1.2 rsa pss with a pss key only", false, kRsa, {{0x0809, 0x080a}}, false},
  };
  for (const auto& c : cases) {
    // Each case keeps the baseline suites and changes only the signature list.
    Hello h = c.tls13 ? tls13({0x1301}) : tls12({0xc030, 0xc02c});
    if (c.schemes) {
      h.sigalgs = withLen16(u16s(*c.schemes));
    } else {
      h.sigalgs.reset();
    }
    HelloDecision d = decideHello(h.view(), c.key, true);
    EXPECT_EQ(d.ok, c.ok) << c.name;
    if (!c.ok) {
      // Every refusal here gives the same no-signature error, whatever the version or key.
      EXPECT_EQ(d.error, kNoSignature) << c.name;
    }
  }
}

TEST(DecideHello, Tls13SuiteOrder) {
  // Expected order when the pick favors AES.
  const std::vector<uint16_t> aes = {0x1301, 0x1302, 0x1303};
  // Expected order when the pick favors ChaCha20.
  const std::vector<uint16_t> chacha = {0x1303, 0x1301, 0x1302};
  struct Case {
    std::vector<uint16_t> suites;
    bool hardware;
    std::vector<uint16_t> want;
  } cases[] = {
      {{0x1301, 0x1303}, true, aes},
      {{0x1303, 0x1301}, true, chacha},
      {{0x1301, 0x1303}, false, chacha},
      {{0x0a0a, 0x00ff, 0x1302}, true, aes},     // unknown codes passed over
      {{0xc014, 0x1301}, true, chacha},          // first known code is AES-CBC
      {{0xc02b, 0x1303}, true, aes},             // a TLS 1.2 AES-GCM code counts
      {{0xcca8, 0x1301}, true, chacha},
  };
  for (const auto& c : cases) {
    // The third argument is the hardware flag: with it false the ChaCha order is expected whatever
    // the client lists, and with it true the first known code decides.
    HelloDecision d = decideHello(tls13(c.suites).view(), kRsa, c.hardware);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.tls13Suites, c.want);
  }
  // A TLS 1.3 hello offering only TLS 1.2 suite codes has nothing to pick.
  HelloDecision none = decideHello(tls13({0xc030, 0xc02c}).view(), kRsa, true);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.error, kNoCipher);
  EXPECT_EQ(none.alert, kAlertHandshakeFailure);
}

TEST(DecideHello, Tls13Groups) {
  struct Case {
    std::vector<uint16_t> groups;
    std::string shares;
    uint16_t want;  // 0: refused
  } cases[] = {
      {{kGroupP256, kGroupX25519}, shareList({kGroupP256, kGroupX25519}), kGroupX25519},
      {{kGroupP256, kGroupX25519}, shareList({kGroupP256}), kGroupP256},
      {{kGroupP521, kGroupP384}, shareList({}), kGroupP384},
      {{0x001e, kGroupP521}, shareList({0x001e}), kGroupP521},
      {{0x001e}, shareList({0x001e}), 0},
      {{kGroupP256}, shareList({kGroupX25519}), kGroupP256},  // a share for a group not named does not count
      {{kGroupP256, kGroupX25519}, "\x00\x09garbage", kGroupX25519},
  };
  // In these cases X25519 wins over P-256 whatever the client's order, and P-384 wins over P-521
  // when there are no shares. A share counts only for a group the client also names, and a garbled
  // share list acts like none.
  for (const auto& c : cases) {
    Hello h = tls13({0x1301});
    h.groups = withLen16(u16s(c.groups));
    h.shares = c.shares;
    HelloDecision d = decideHello(h.view(), kRsa, true);
    EXPECT_EQ(d.ok, c.want != 0);
    EXPECT_EQ(d.group, c.want);
    if (!d.ok) {
      EXPECT_EQ(d.error, kNoGroup);
    }
  }
}

TEST(DecideHello, TicketOnlyForResumptionWithKeyExchange) {
  struct Case {
    std::optional<std::string> modes;
    bool want;
  } cases[] = {
      {withLen8("\x01"), true},
      {withLen8(std::string("\x00\x01", 2)), true},
      {withLen8(std::string(1, '\0')), false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    Hello h = tls13({0x1301});
    h.modes = c.modes;
    // Only a modes list containing 1 leads to a ticket; a missing list or one without 1 does not.
    EXPECT_EQ(decideHello(h.view(), kRsa, true).sendTicket, c.want);
  }
}

TEST(ServerNameFromExtension, Table) {
  std::string host = "api.example";
  // An entry is a type byte of 0 followed by the host with a 16-bit length.
  std::string entry = std::string(1, '\0') + withLen16(host);
  EXPECT_EQ(serverNameFromExtension(withLen16(entry)), host);
  // An entry of another type placed first is skipped and the host entry after it is still found.
  EXPECT_EQ(serverNameFromExtension(withLen16(std::string(1, '\x05') + withLen16("x") + entry)), host);
  // A byte after the list makes the whole extension count as malformed.
  EXPECT_EQ(serverNameFromExtension(withLen16(entry) + "x"), "");
  EXPECT_EQ(serverNameFromExtension(""), "");
  // The entry claims 0x20 bytes but only five follow, so no name is returned.
  EXPECT_EQ(serverNameFromExtension(withLen16(std::string(1, '\0') + "\x00\x20short")), "");
}

}  // namespace
}  // namespace brindlow::net
