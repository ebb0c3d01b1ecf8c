#pragma once
// The endpoint TLS settings on OpenSSL, built once and shared by every
// connection of the TLS listener. Internal to net/.

#include <openssl/types.h>

#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/net/key_pair.h"
#include "platform/net/ticket_keys.h"
#include "platform/net/tls_hello_policy.h"

namespace brindlow::net {

// What the callbacks learn about one connection during its handshake.
struct HandshakeNotes {
  std::string error;                  // the handshake's error text when the hello was refused
  std::string serverName;             // SNI the client asked for
  bool renegotiationRefused = false;  // the client tried to renegotiate
};

class TlsServerContext {
 public:
  static Result<std::shared_ptr<TlsServerContext>> create(std::shared_ptr<const KeyPair> keyPair);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  // A server-side SSL object whose callbacks write into notes, which must
  // outlive it. Null on failure.
  SSL* newSsl(HandshakeNotes* notes) const;

 private:
  explicit TlsServerContext(std::shared_ptr<const KeyPair> keyPair);
  Result<void> configure();

  static int onClientHello(SSL* ssl, int* alert, void* arg);
  static void onInfo(const SSL* ssl, int where, int value);
  static int onTicketKey(SSL* ssl, unsigned char* keyName, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                         EVP_MAC_CTX* mac, int encrypt);

  SSL_CTX* ctx_ = nullptr;
  std::shared_ptr<const KeyPair> keyPair_;
  EndpointKey key_;
  bool aesGcmHardware_;
  TicketKeyRing tickets_;
};

}  // namespace brindlow::net
