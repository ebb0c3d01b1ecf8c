#pragma once
// What the TLS endpoint answers to a ClientHello: protocol version, suite
// order, key-exchange group, whether a session ticket is sent, or the failure
// with its alert and error text. Pure logic over the hello's raw fields so
// that it can be tested without a handshake; the TLS listener applies the
// decision to OpenSSL from its ClientHello callback.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/key_pair.h"

namespace brindlow::net {

// The ClientHello fields the decision reads. Extension bodies are raw bytes
// as they stand in the hello; nullopt when the client did not send one.
struct ClientHelloView {
  uint16_t legacyVersion = 0;
  std::string_view cipherSuites;  // 2-byte codes
  std::optional<std::string_view> supportedVersions;    // extension 43
  std::optional<std::string_view> supportedGroups;      // extension 10
  std::optional<std::string_view> pointFormats;         // extension 11
  std::optional<std::string_view> signatureAlgorithms;  // extension 13
  std::optional<std::string_view> keyShare;             // extension 51
  std::optional<std::string_view> pskModes;             // extension 45
};

// The endpoint key as the decision needs it.
struct EndpointKey {
  KeyKind kind = KeyKind::Rsa;
  size_t rsaModulusBytes = 0;     // RSA only
  uint16_t ecdsaTls13Scheme = 0;  // ECDSA only; 0 when TLS 1.3 cannot use the curve
};

// TLS alert descriptions the decision may send.
enum : uint8_t {
  kAlertHandshakeFailure = 40,
  kAlertProtocolVersion = 70,
  kAlertInappropriateFallback = 86,
};

// Key-exchange groups of the endpoint, in its order of preference.
enum : uint16_t {
  kGroupX25519 = 0x001d,
  kGroupP256 = 0x0017,
  kGroupP384 = 0x0018,
  kGroupP521 = 0x0019,
};

struct HelloDecision {
  bool ok = false;
  uint8_t alert = 0;   // on failure
  std::string error;   // on failure: the handshake's error text
  uint16_t version = 0;                // 0x0303 or 0x0304
  bool tls13Passed = false;            // TLS 1.2 chosen although the client offers TLS 1.3 too
  std::vector<uint16_t> tls13Suites;   // TLS 1.3: the server's order for this client
  uint16_t group = 0;                  // the one group to agree on
  bool sendTicket = false;             // TLS 1.3: one session ticket after the handshake
};

// aesGcmHardware: the processor has AES-GCM instructions.
HelloDecision decideHello(const ClientHelloView& hello, const EndpointKey& key, bool aesGcmHardware);

// True when this processor has hardware support for AES-GCM.
bool hasAesGcmHardware();

// The host name of a server_name extension body (extension 0), or "".
std::string serverNameFromExtension(std::string_view body);

}  // namespace brindlow::net
