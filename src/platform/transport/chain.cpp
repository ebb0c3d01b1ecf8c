// Building a decoration chain, in this order:
// TLS client settings (with certificate rotation for the ordinary chain's
// file-backed certificate), the base pool or the request capture, the check
// of user name against token, then the decorations from the inside out.

#include "platform/transport/chain.h"

#include "platform/base/text.h"
#include "platform/net/dial.h"
#include "platform/transport/basic.h"
#include "platform/transport/bearer.h"
#include "platform/transport/cert_file_cache.h"
#include "platform/transport/cert_rotation.h"
#include "platform/transport/connection_tracker.h"
#include "platform/transport/impersonation.h"
#include "platform/transport/request_capture.h"
#include "platform/transport/tls_config.h"
#include "platform/transport/transport.h"

namespace brindlow::transport {

namespace {

using CertResult = Result<std::shared_ptr<const net::ClientCertificate>>;

// The certificate a handshake presents: the configured one (parsed, or file-backed), else
// the plugin's source, else none. The two never coexist: a plugin is
// attached only without a configured certificate and key.
net::ClientCertSource certificateSource(net::ClientCertSource configured, net::ClientCertSource plugin) {
  if (!configured && !plugin) return nullptr;
  return [configured = std::move(configured), plugin = std::move(plugin)]() -> CertResult {
    if (configured) return configured();
    auto got = plugin();
    if (!got) return got.error();
    return *got;  // null: none is sent
  };
}

}  // namespace

Chain buildChain(const kubeconfig::ClientConfig& config, ChainKind kind, std::optional<Attachment> attachment) {
  const bool ordinary = kind == ChainKind::Ordinary;
  net::ClientCertSource pluginCerts = attachment ? attachment->certSource : nullptr;
  Dialler dialler = ordinary && attachment ? attachment->dialler : nullptr;

  // TLS client settings.
  Chain chain;
  std::shared_ptr<CertRotation> rotation;
  if (auto settings = buildTlsSettings(config, pluginCerts != nullptr)) {
    net::ClientCertSource configured;
    if (auto parsed = settings->parsedCertificate) {
      configured = [parsed]() -> CertResult { return parsed; };
    } else if (auto files = settings->certificateFiles) {
      if (ordinary) {
        // Handshakes go through the rotation step, and the
        // pool's connections through a tracker that a rotation closes.
        auto tracker = std::make_shared<ConnectionTracker>();
        rotation = std::make_shared<CertRotation>(files, tracker);
        configured = [rotation]() -> CertResult { return rotation->step(); };
        dialler = tracker->track(nullptr);  // the rotation keeps the tracker
      } else {
        configured = [files]() -> CertResult { return files->get(); };
      }
    }
    settings->tls.clientCert = certificateSource(std::move(configured), std::move(pluginCerts));
    chain.tls = std::move(settings->tls);
  }

  // The last step: the base pool or the request capture.
  std::shared_ptr<RoundTripper> rt;
  if (ordinary) {
    rt = newTransport(config, chain.tls, dialler);
  } else {
    rt = std::make_shared<RequestCapture>();
  }

  bool token = !config.bearerToken.empty() || !config.bearerTokenFile.empty();
  if (!config.username.empty() && token)
    throw Error("username/password or bearer token may be set, but not both");

  // The decorations, innermost first: plugin or provider, bearer or basic,
  // impersonation (no user agent is configured).
  if (attachment && attachment->wrap) rt = attachment->wrap(std::move(rt));
  if (token) {
    std::shared_ptr<TokenFileCache> files;
    std::string fallback = config.bearerToken;
    if (!config.bearerTokenFile.empty()) {
      files = std::make_shared<TokenFileCache>(config.bearerTokenFile);
      // Without a token in the configuration the file is read now. The
      // loader's copy is the content untrimmed: trimmed like every read of
      // the file, so that no line feed reaches "Authorization" when the file
      // cannot be read later. A copy of white space only (a token caught
      // while being rewritten) leaves no token, and requests go without one
      // until the file gives one.
      if (fallback.empty()) {
        auto first = files->token();
        if (!first) throw first.error();
        fallback = std::move(*first);
      }
      fallback = trimSpace(fallback);
    }
    rt = std::make_shared<BearerAuthRoundTripper>(std::move(fallback), std::move(files), std::move(rt));
  } else if (!config.username.empty()) {
    rt = std::make_shared<BasicAuthRoundTripper>(config.username, config.password, std::move(rt));
  }
  if (impersonationConfigured(config.impersonate))
    rt = std::make_shared<ImpersonatingRoundTripper>(config.impersonate, std::move(rt));

  if (rotation) rotation->startController();
  chain.roundTripper = std::move(rt);
  return chain;
}

}  // namespace brindlow::transport
