/*
 * Decides how a client configuration's credential plugin or authentication provider decorates one
 * request chain. attach rejects configurations that name both. For a plugin it builds optional
 * cluster information, fetches the shared authenticator, and returns its wrapping decoration and
 * certificate source, plus a tracked dialler on the ordinary chain. A provider contributes only
 * its wrapping decoration, and setup failures are thrown as brindlow::Error.
 */
#include "platform/auth/attach.h"


#include "platform/auth/auth_provider.h"
#include "platform/auth/exec_authenticator.h"
#include "platform/auth/exec_credential.h"
#include "platform/base/file.h"
#include "platform/http/url.h"
#include "platform/transport/connection_tracker.h"
#include "platform/transport/proxy.h"

namespace brindlow::auth {

namespace {

ClusterInfo clusterInfo(const kubeconfig::ClientConfig& config) {
  ClusterInfo info;
  info.server = config.host;
  info.tlsServerName = config.serverName;
  info.insecureSkipTlsVerify = config.insecure;
  info.certificateAuthorityData = config.caData;
  // Inline CA data wins; the file is read only when no data was given, and a read failure ends
  // start-up.
  if (info.certificateAuthorityData.empty() && !config.caFile.empty()) {
    auto ca = readWholeFile(config.caFile);
    if (!ca) throw Error(std::string("failed to load CA bundle for execProvider: ") + ca.error().what());
    info.certificateAuthorityData = std::move(*ca);
  }
  if (!config.proxyUrl.empty()) {
    // The server and proxy URLs are only checked here. The proxy URL kept is the parsed URL's text
    // when it parses, otherwise the configured text.
    auto server = http::parseUrl(config.host);
    if (!server) throw Error(std::string("failed to create proxy URL request for execProvider: ") + server.error().what());
    auto proxy = transport::parseProxyUrl(config.proxyUrl, false);
    if (!proxy) throw Error(std::string("failed to get proxy URL for execProvider: ") + proxy.error().what());
    auto url = http::parseUrl(config.proxyUrl);
    info.proxyUrl = url ? url->toString() : config.proxyUrl;
  }
  info.disableCompression = config.disableCompression;
  info.configJson = config.exec->clusterExtensionJson;
  return info;
}

bool hasStaticCredentials(const kubeconfig::ClientConfig& c) {
  bool cert = !c.certData.empty() || !c.certFile.empty();
  bool key = !c.keyData.empty() || !c.keyFile.empty();
  // A client certificate counts only together with its key, each from data or a file; a token, a
  // token file or a username alone is enough.
  return !c.bearerToken.empty() || !c.bearerTokenFile.empty() || !c.username.empty() || (cert && key);
}

// The ordinary chain's connections: 30 s to connect, keep-alive every 30 s,
// recorded so that a new plugin certificate can close them.
transport::Dialler trackedDialler(ExecAuthenticator& auth) {
  return auth.tracker().track([](std::string_view address, const net::DialOptions& options) {
    net::DialOptions o = options;
    o.timeoutMs = 30000;
    o.keepAliveIdleSeconds = 30;
    o.keepAliveIntervalSeconds = 30;
    return net::dialTcp(address, o);
  });
}

}  // namespace

std::optional<transport::Attachment> attach(const kubeconfig::ClientConfig& config, transport::ChainKind kind) {
  if (config.exec && config.authProvider) throw Error("execProvider and authProvider cannot be used in combination");
  if (config.exec) {
    std::optional<ClusterInfo> cluster;
    if (config.exec->provideClusterInfo) cluster = clusterInfo(config);
    std::shared_ptr<ExecAuthenticator> auth = ExecAuthenticator::forEntry(*config.exec, cluster);
    // The authenticator is looked up before this check, so an invalid apiVersion throws even when
    // static credentials leave the plugin unused.
    if (hasStaticCredentials(config)) return std::nullopt;
    transport::Attachment a;
    a.wrap = [auth](std::shared_ptr<transport::RoundTripper> next) { return auth->wrap(std::move(next)); };
    a.certSource = auth->certSource();
    // Only the ordinary chain's connections are tracked, so a certificate change closes those
    // through the tracker and no others.
    if (kind == transport::ChainKind::Ordinary) a.dialler = trackedDialler(*auth);
    return a;
  }
  if (config.authProvider) {
    std::shared_ptr<AuthProvider> provider = newAuthProvider(config.host, *config.authProvider);
    transport::Attachment a;
    a.wrap = [provider](std::shared_ptr<transport::RoundTripper> next) { return provider->wrap(std::move(next)); };
    return a;
  }
  return std::nullopt;
}

}  // namespace brindlow::auth
