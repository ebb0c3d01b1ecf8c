#include "platform/net/tls_hello_policy.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>

#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace brindlow::net {

namespace {

constexpr uint16_t kTls12 = 0x0303;
constexpr uint16_t kTls13 = 0x0304;
constexpr uint16_t kFallbackScsv = 0x5600;  // RFC 7507

constexpr uint16_t kServerGroups[] = {kGroupX25519, kGroupP256, kGroupP384, kGroupP521};

// The codes OpenSSL knows in the client's list when it decides whether the
// client prefers AES-GCM; others (GREASE, unknown suites) are passed over.
constexpr uint16_t kKnownSuites[] = {
    0x1301, 0x1302, 0x1303, 0xcca8, 0xcca9, 0xc02f, 0xc02b, 0xc030, 0xc02c, 0xc027, 0xc013, 0xc023, 0xc009,
    0xc014, 0xc00a, 0x009c, 0x009d, 0x003c, 0x002f, 0x0035, 0xc012, 0x000a, 0x0005, 0xc011, 0xc007,
};
constexpr uint16_t kAesGcmSuites[] = {0xc02f, 0xc030, 0xc02b, 0xc02c, 0x1301, 0x1302};

template <typename Range>
bool contains(const Range& range, uint16_t v) {
  return std::find(std::begin(range), std::end(range), v) != std::end(range);
}

uint16_t u16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]));
}

// A list of 2-byte values behind a length of lenBytes (1 or 2); nullopt when
// the body is malformed, which counts as if the extension were absent.
std::optional<std::vector<uint16_t>> u16List(std::optional<std::string_view> body, int lenBytes) {
  if (!body) return std::nullopt;
  std::string_view b = *body;
  if (b.size() < static_cast<size_t>(lenBytes)) return std::nullopt;
  size_t len = lenBytes == 1 ? static_cast<unsigned char>(b[0]) : u16(b, 0);
  b.remove_prefix(static_cast<size_t>(lenBytes));
  if (len != b.size() || len % 2 != 0) return std::nullopt;
  std::vector<uint16_t> out;
  out.reserve(len / 2);
  for (size_t i = 0; i < len; i += 2) out.push_back(u16(b, i));
  return out;
}

std::optional<std::vector<uint8_t>> u8List(std::optional<std::string_view> body) {
  if (!body || body->empty()) return std::nullopt;
  size_t len = static_cast<unsigned char>((*body)[0]);
  if (len != body->size() - 1) return std::nullopt;
  return std::vector<uint8_t>(body->begin() + 1, body->end());
}

// The groups of a ClientHello key_share body.
std::vector<uint16_t> keyShareGroups(std::optional<std::string_view> body) {
  std::vector<uint16_t> out;
  if (!body || body->size() < 2) return out;
  std::string_view b = body->substr(2);
  if (u16(*body, 0) != b.size()) return out;
  while (b.size() >= 4) {
    uint16_t group = u16(b, 0);
    size_t len = u16(b, 2);
    if (b.size() < 4 + len) return {};
    out.push_back(group);
    b.remove_prefix(4 + len);
  }
  return out;
}

std::string hexList(const std::vector<uint16_t>& values) {
  std::string out = "[";
  char buf[8];
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    std::snprintf(buf, sizeof buf, "%x", values[i]);
    out += buf;
  }
  return out + "]";
}

HelloDecision fail(uint8_t alert, std::string error) {
  HelloDecision d;
  d.alert = alert;
  d.error = std::move(error);
  return d;
}

const char kNoCipher[] = "tls: no cipher suite supported by both client and server";
const char kNoGroup[] = "tls: no key exchanges supported by both client and server";
const char kNoSignature[] = "tls: peer doesn't support any of the certificate's signature algorithms";

// RSA-PSS needs a modulus of at least two hash lengths plus two bytes.
bool pssFits(const EndpointKey& key, uint16_t scheme) {
  size_t hash = scheme == 0x0804 ? 32 : scheme == 0x0805 ? 48 : 64;
  return key.rsaModulusBytes >= 2 * hash + 2;
}

bool signatureFits(const EndpointKey& key, uint16_t scheme, uint16_t version) {
  switch (key.kind) {
    case KeyKind::Rsa:
      if (scheme >= 0x0804 && scheme <= 0x0806) return pssFits(key, scheme);
      return version == kTls12 && (scheme == 0x0401 || scheme == 0x0501 || scheme == 0x0601 || scheme == 0x0201);
    case KeyKind::Ecdsa:
      if (version == kTls13) return key.ecdsaTls13Scheme != 0 && scheme == key.ecdsaTls13Scheme;
      return scheme == 0x0403 || scheme == 0x0503 || scheme == 0x0603 || scheme == 0x0203;
    case KeyKind::Ed25519:
      return scheme == 0x0807;
  }
  return false;
}

bool clientCanSign(const ClientHelloView& hello, const EndpointKey& key, uint16_t version) {
  auto schemes = u16List(hello.signatureAlgorithms, 2);
  // RFC 5246 7.4.1.4.1: a TLS 1.2 client without the extension takes SHA-1
  // with the key's own signature algorithm.
  std::vector<uint16_t> list = schemes ? *schemes : std::vector<uint16_t>{};
  if (!schemes && version == kTls12) list = {0x0201, 0x0203};
  return std::any_of(list.begin(), list.end(), [&](uint16_t s) { return signatureFits(key, s, version); });
}

}  // namespace

HelloDecision decideHello(const ClientHelloView& hello, const EndpointKey& key, bool aesGcmHardware) {
  std::vector<uint16_t> suites;
  for (size_t i = 0; i + 1 < hello.cipherSuites.size(); i += 2) suites.push_back(u16(hello.cipherSuites, i));

  // Version: the first of TLS 1.3 and 1.2 in the client's list. Without the
  // list the hello names its highest version, and TLS 1.3 needs the list.
  uint16_t version = 0;
  bool passed = false;
  std::vector<uint16_t> offered;
  if (auto versions = u16List(hello.supportedVersions, 1)) {
    offered = *versions;
    for (uint16_t v : offered) {
      if (v == kTls13 || v == kTls12) {
        version = v;
        break;
      }
    }
    passed = version == kTls12 && contains(offered, kTls13);
  } else if (hello.legacyVersion >= kTls12) {
    version = kTls12;
  } else {
    offered.push_back(hello.legacyVersion);
    for (uint16_t v : {0x0302, 0x0301}) {
      if (v < hello.legacyVersion) offered.push_back(v);
    }
  }
  if (version == 0) {
    return fail(kAlertProtocolVersion, "tls: client offered only unsupported versions: " + hexList(offered));
  }

  auto groups = u16List(hello.supportedGroups, 2).value_or(std::vector<uint16_t>{});
  HelloDecision d;
  d.version = version;
  d.tls13Passed = passed;

  if (version == kTls12) {
    if (contains(suites, kFallbackScsv)) {
      return fail(kAlertInappropriateFallback, "tls: client using inappropriate protocol fallback");
    }
    // ECDHE needs a shared group and, when the client lists point formats,
    // the uncompressed one.
    auto group = std::find_if(groups.begin(), groups.end(), [](uint16_t g) { return contains(kServerGroups, g); });
    auto formats = u8List(hello.pointFormats);
    bool uncompressed = !hello.pointFormats || (formats && contains(*formats, 0));
    // The two suites whose signature kind fits the key.
    uint16_t gcm = key.kind == KeyKind::Rsa ? 0xc030 : 0xc02c;
    uint16_t cbc = key.kind == KeyKind::Rsa ? 0xc014 : 0xc00a;
    bool suiteOffered = contains(suites, gcm) || contains(suites, cbc);
    if (group == groups.end() || !uncompressed || !suiteOffered) return fail(kAlertHandshakeFailure, kNoCipher);
    d.group = *group;
  } else {
    if (!contains(suites, 0x1301) && !contains(suites, 0x1302) && !contains(suites, 0x1303)) {
      return fail(kAlertHandshakeFailure, kNoCipher);
    }
    auto firstKnown = std::find_if(suites.begin(), suites.end(), [](uint16_t s) { return contains(kKnownSuites, s); });
    bool aesFirst = aesGcmHardware && firstKnown != suites.end() && contains(kAesGcmSuites, *firstKnown);
    d.tls13Suites = aesFirst ? std::vector<uint16_t>{0x1301, 0x1302, 0x1303}
                             : std::vector<uint16_t>{0x1303, 0x1301, 0x1302};

    // The first group of the server's order that has a key share, else the
    // first one the client names (answered with a HelloRetryRequest).
    std::vector<uint16_t> shares = keyShareGroups(hello.keyShare);
    for (uint16_t g : kServerGroups) {
      if (contains(groups, g) && contains(shares, g)) {
        d.group = g;
        break;
      }
    }
    if (d.group == 0) {
      for (uint16_t g : kServerGroups) {
        if (contains(groups, g)) {
          d.group = g;
          break;
        }
      }
    }
    if (d.group == 0) return fail(kAlertHandshakeFailure, kNoGroup);

    auto modes = u8List(hello.pskModes);
    d.sendTicket = modes && contains(*modes, 1);  // psk_dhe_ke
  }

  if (!clientCanSign(hello, key, version)) return fail(kAlertHandshakeFailure, kNoSignature);
  d.ok = true;
  return d;
}

bool hasAesGcmHardware() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3") &&
         __builtin_cpu_supports("sse4.1");
#elif defined(__aarch64__) && defined(__APPLE__)
  return true;  // every Apple arm64 processor has AES and PMULL
#elif defined(__aarch64__) && defined(__linux__)
  unsigned long caps = getauxval(AT_HWCAP);
  return (caps & HWCAP_AES) && (caps & HWCAP_PMULL);
#else
  return false;
#endif
}

std::string serverNameFromExtension(std::string_view body) {
  if (body.size() < 2 || u16(body, 0) != body.size() - 2) return "";
  std::string_view list = body.substr(2);
  while (list.size() >= 3) {
    uint8_t type = static_cast<uint8_t>(list[0]);
    size_t len = u16(list, 1);
    if (list.size() < 3 + len) return "";
    if (type == 0) return std::string(list.substr(3, len));
    list.remove_prefix(3 + len);
  }
  return "";
}

}  // namespace brindlow::net
