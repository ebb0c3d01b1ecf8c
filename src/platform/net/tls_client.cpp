/*
 * Runs a client TLS handshake over an existing ByteStream. It checks the configuration, makes an
 * SSL object from the context cached for the trusted roots and wraps the raw stream in a
 * TlsClientStream. A plain socket gets a socket BIO in non-blocking mode; a TlsClientStream
 * underneath gets a nested BIO, giving TLS inside TLS. Verification, SNI, the client-certificate
 * source and ALPN are set on the SSL object before TlsClientStream::handshake drives the exchange
 * to success, timeout, cancellation or failure.
 */
#include "platform/net/tls_client.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/net/dial.h"
#include "platform/net/socket_bio.h"
#include "platform/net/tls_client_context.h"
#include "platform/net/tls_client_stream.h"
#include "platform/net/tls_nested_bio.h"
#include "platform/net/waker.h"

namespace brindlow::net {

namespace {

// Builds the ALPN wire list, each name preceded by its length byte. Names that are empty or longer
// than 255 bytes are skipped; for example {"h2"} becomes byte 2 followed by "h2".
std::string alpnWire(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const auto& p : protocols) {
    if (p.empty() || p.size() > 255) continue;
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

}  // namespace

Result<TlsClientResult> tlsClientHandshake(std::unique_ptr<ByteStream> raw, const TlsClientConfig& config,
                                           int timeoutMs, Cancellation* cancel) {
  if (!raw) return Error("tls: no connection");
  if (config.serverName.empty() && !config.insecureSkipVerify) {
    raw->close();
    return Error("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  }
  auto ctx = clientContext(config.caPem);
  if (!ctx) {
    raw->close();
    return ctx.error();
  }
  SSL* ssl = SSL_new(ctx->get());
  if (!ssl) {
    raw->close();
    return Error("tls: cannot create a TLS session");
  }

  auto* outer = dynamic_cast<TlsClientStream*>(raw.get());
  bool nested = outer != nullptr;
  // Only a raw socket is switched to non-blocking, so that waits go through poll on its
  // descriptor.
  if (!nested) {
    int fd = raw->fd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  auto stream = std::make_unique<TlsClientStream>(std::move(raw), ssl, nested);
  // The BIO is made after the stream so it can be bound to it; SSL_set_bio then hands it to ssl,
  // which frees it.
  BIO* bio = nested ? newNestedBio(outer, stream.get()) : newSocketBio(stream->fd());
  if (!bio) return Error("tls: cannot create a TLS session");
  SSL_set_bio(ssl, bio, bio);
  SSL_set_connect_state(ssl);

  if (config.insecureSkipVerify) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  } else {
    // App data lets verifyCallback find the stream and keep the leaf certificate for error texts.
    SSL_set_app_data(ssl, stream.get());
    SSL_set_verify(ssl, SSL_VERIFY_PEER, TlsClientStream::verifyCallback);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Names come from the subject alternative names only, as browsers do.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (isIpLiteral(config.serverName)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, config.serverName.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, config.serverName.c_str(), config.serverName.size());
    }
  }
  // RFC 6066 3: no IP literals as SNI.
  if (!config.serverName.empty() && !isIpLiteral(config.serverName))
    SSL_set_tlsext_host_name(ssl, config.serverName.c_str());
  stream->setClientCertSource(ssl, config.clientCert);
  std::string wire = alpnWire(config.alpn);
  if (!wire.empty())
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));

  // A deadline of 0 means no limit, so any timeoutMs of 0 or less gives an unbounded handshake.
  int64_t deadline = timeoutMs > 0 ? steadyNowMs() + timeoutMs : 0;
  auto done = stream->handshake(deadline, cancel, config.serverName);
  if (!done) {
    stream->interrupt();  // no close alert after a failed handshake
    stream->close();
    return done.error();
  }
  TlsClientResult result;
  result.alpn = stream->selectedAlpn();
  result.stream = std::move(stream);
  return result;
}

}  // namespace brindlow::net
