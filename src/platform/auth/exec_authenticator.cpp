/*
 * Runs a configured credential plugin to obtain bearer tokens and client certificates, caches the
 * result and applies it to requests. forEntry hands out one shared authenticator per distinct
 * entry and cluster description. ExecDecoration adds the token to each request and asks for a
 * refresh after a 401, while certSource feeds the same cached credentials to TLS handshakes.
 * runLocked runs the plugin, validates its answer, replaces the cache, and closes tracked
 * connections when the certificate changed. runLock_ serializes runs and cache checks; cacheMu_
 * guards only the cached pointer.
 */
#include "platform/auth/exec_authenticator.h"

#include <openssl/x509.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>

#include "platform/auth/plugin_process.h"
#include "platform/base/quote.h"
#include "platform/log/log.h"
#include "platform/net/pem.h"
#include "platform/transport/authorization.h"

namespace brindlow::auth {

namespace {

// The first ten not-found errors in an hour carry the long notice, and later ones only the short
// text.
constexpr auto kNoticeWindow = std::chrono::seconds(3600);
constexpr int kNoticesPerWindow = 10;

constexpr const char* kNotInstalledNotice =
    "\n\nThis kubeconfig uses a credential plugin that is not installed."
    "\n\nTo learn more about credential plugins, see "
    "https://kubernetes.io/docs/reference/access-authn-authz/authentication/#client-go-credential-plugins";

// Identifies an entry and its cluster information in the table.
std::string tableKey(const kubeconfig::ExecConfig& e, const std::optional<ClusterInfo>& c) {
  // Serializes every field that affects a run, so entries that differ in any of them, including
  // the order of env, get separate authenticators.
  nlohmann::json key = {{"command", e.command},       {"args", e.args},
                        {"apiVersion", e.apiVersion}, {"installHint", e.installHint},
                        {"provideClusterInfo", e.provideClusterInfo}, {"interactiveMode", e.interactiveMode}};
  nlohmann::json env = nlohmann::json::array();
  for (const auto& v : e.env) env.push_back({v.name, v.value});
  key["env"] = env;
  if (c) {
    key["cluster"] = {c->server, c->tlsServerName, c->insecureSkipTlsVerify, c->certificateAuthorityData,
                      c->proxyUrl, c->disableCompression, c->configJson};
  }
  // Invalid UTF-8 in any string is replaced, so dumping the key does not throw on it.
  return key.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool unexpired(const Credentials& c) {
  // Credentials without an expiry never expire, and at exactly the expiry instant they still count
  // as unexpired.
  return !c.expiry || std::chrono::system_clock::now() <= *c.expiry;
}

bool sameCertificate(const std::shared_ptr<const net::ClientCertificate>& a,
                     const std::shared_ptr<const net::ClientCertificate>& b) {
  // Two nulls count as the same; one null and one certificate count as different.
  if (!a || !b) return !a && !b;
  return a->sameAs(*b);
}

// Success when the first PEM block of chain is an X.509 certificate.
Result<void> checkLeaf(const std::string& chain) {
  std::string_view rest;
  auto block = net::decodePem(chain, &rest);
  if (!block) return Error("x509: no certificate in PEM data");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  // d2i_X509 parses only the DER bytes of the first block; the rest of the chain is not examined
  // here.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size()));
  if (!cert) return Error("x509: malformed certificate");
  X509_free(cert);
  return {};
}

// The token of a request's own Authorization wins over the plugin's.
class ExecDecoration : public transport::RoundTripper {
 public:
  ExecDecoration(std::shared_ptr<ExecAuthenticator> auth, std::shared_ptr<transport::RoundTripper> next)
      : auth_(std::move(auth)), next_(std::move(next)) {}

  Result<std::unique_ptr<transport::Response>> roundTrip(const transport::OutboundRequest& request) override {
    // A request that already carries its own Authorization bypasses the plugin entirely, so it
    // triggers no run.
    if (transport::carriesOwnAuthorization(request)) return next_->roundTrip(request);
    auto creds = auth_->credentials(request.cancel);
    if (!creds) return Error(std::string("getting credentials: ") + creds.error().what());
    // Credentials of a certificate alone add no header: the request goes as it is.
    auto answer = (*creds)->token.empty()
                      ? next_->roundTrip(request)
                      : next_->roundTrip(transport::withAuthorization(request, "Bearer " + (*creds)->token));
    // The 401 answer is still returned to the caller. The refresh only prepares fresh credentials
    // for later requests, and a refresh failure is just logged.
    if (answer && (*answer)->status == 401) {
      auto refreshed = auth_->refreshAfterUnauthorized(*creds, request.cancel);
      if (!refreshed) LOG_ERROR("refreshing credentials: ", refreshed.error().what());
    }
    return answer;
  }

 private:
  std::shared_ptr<ExecAuthenticator> auth_;
  std::shared_ptr<transport::RoundTripper> next_;
};

}  // namespace

ExecAuthenticator::ExecAuthenticator(const kubeconfig::ExecConfig& exec, std::optional<ClusterInfo> cluster)
    : exec_(exec), cluster_(std::move(cluster)) {}

std::shared_ptr<ExecAuthenticator> ExecAuthenticator::forEntry(const kubeconfig::ExecConfig& exec,
                                                                const std::optional<ClusterInfo>& cluster) {
  // Never destroyed: requests may still use an authenticator while the
  // process exits.
  static std::mutex* mu = new std::mutex;
  static auto* table = new std::map<std::string, std::shared_ptr<ExecAuthenticator>>;
  std::lock_guard<std::mutex> lock(*mu);
  std::string key = tableKey(exec, cluster);
  auto it = table->find(key);
  // An existing entry is returned before the apiVersion check, but an entry only enters the table
  // after passing that check.
  if (it != table->end()) return it->second;
  if (exec.apiVersion != kExecV1 && exec.apiVersion != kExecV1beta1)
    throw Error("exec plugin: invalid apiVersion " + quote(exec.apiVersion));
  auto made = std::make_shared<ExecAuthenticator>(exec, cluster);
  table->emplace(key, made);
  return made;
}

Result<std::shared_ptr<const Credentials>> ExecAuthenticator::credentials(Cancellation* cancel) {
  WaitingGuard guard(runLock_, cancel);
  // The lock is held across the cache check and any run, so concurrent callers with an expired
  // cache wait and then find the new credentials instead of running the plugin again.
  if (!guard.held()) return Error(kRequestCanceled);
  {
    std::lock_guard<std::mutex> lock(cacheMu_);
    if (cached_ && unexpired(*cached_)) return cached_;
  }
  return runLocked();
}

Result<void> ExecAuthenticator::refreshAfterUnauthorized(const std::shared_ptr<const Credentials>& used,
                                                         Cancellation* cancel) {
  WaitingGuard guard(runLock_, cancel);
  if (!guard.held()) return {};  // the client has gone; a later request refreshes
  {
    std::lock_guard<std::mutex> lock(cacheMu_);
    // Comparing pointers tells whether another task already replaced the credentials that got the
    // 401. If it did, that replacement is kept and no run happens.
    if (cached_ != used) return {};
  }
  auto ran = runLocked();
  if (!ran) return ran.error();
  return {};
}

net::ClientCertSource ExecAuthenticator::certSource() {
  return [self = shared_from_this()]() -> Result<std::shared_ptr<const net::ClientCertificate>> {
    // Passes no cancellation, so a handshake waits for any run in progress to finish.
    auto creds = self->credentials(nullptr);
    if (!creds) return creds.error();
    return (*creds)->cert;
  };
}

std::shared_ptr<transport::RoundTripper> ExecAuthenticator::wrap(std::shared_ptr<transport::RoundTripper> next) {
  return std::make_shared<ExecDecoration>(shared_from_this(), std::move(next));
}

Error ExecAuthenticator::notFoundError() {
  std::string text = "exec: executable " + exec_.command + " not found";
  auto now = std::chrono::steady_clock::now();
  // A zero count also restarts the window, so the first not-found error after creation starts a
  // fresh hour.
  if (noticesInWindow_ == 0 || now - noticeWindowStart_ >= kNoticeWindow) {
    noticeWindowStart_ = now;
    noticesInWindow_ = 0;
  }
  if (noticesInWindow_ < kNoticesPerWindow) {
    ++noticesInWindow_;
    text += kNotInstalledNotice;
    if (!exec_.installHint.empty()) text += "\n\n" + exec_.installHint;
  }
  return Error(text);
}

Result<std::shared_ptr<const Credentials>> ExecAuthenticator::runLocked() {
  bool interactive = false;
  if (exec_.interactiveMode == "IfAvailable") {
    // IfAvailable is interactive only when standard input is a terminal, Always fails without one,
    // and any other mode stays non-interactive.
    interactive = ::isatty(0) == 1;
  } else if (exec_.interactiveMode == "Always") {
    if (::isatty(0) != 1)
      return Error("exec plugin cannot support interactive mode: standard input is not a terminal");
    interactive = true;
  }
  auto request = encodeExecCredential(exec_.apiVersion, interactive, cluster_ ? &*cluster_ : nullptr);
  if (!request) return request.error();

  PluginCommand command;
  command.command = exec_.command;
  command.args = exec_.args;
  for (const auto& v : exec_.env) command.extraEnv.push_back(v.name + "=" + v.value);
  // The encoded request reaches the plugin through this environment variable, added after the
  // entry's own variables.
  command.extraEnv.push_back("KUBERNETES_EXEC_INFO=" + *request);
  command.interactive = interactive;

  PluginRun run = runPlugin(command);
  switch (run.outcome) {
    case PluginRun::Outcome::Ok:
      break;
    case PluginRun::Outcome::NotFound:
      return notFoundError();
    case PluginRun::Outcome::ExitStatus:
      return Error("exec: executable " + exec_.command + " failed with exit code " + std::to_string(run.exitCode));
    case PluginRun::Outcome::TooMuchOutput:
      return Error("exec: executable " + exec_.command + " wrote more than " +
                   std::to_string(kMaxPluginOutputBytes >> 20) + " MiB to standard output");
    case PluginRun::Outcome::Failed:
      return Error("exec: " + run.error);
  }

  auto answer = decodeExecCredential(run.output, exec_.apiVersion);
  if (!answer) return answer.error();
  auto creds = std::make_shared<Credentials>();
  creds->token = answer->token;
  creds->expiry = answer->expiry;
  if (!answer->certPem.empty()) {
    auto pair = net::parseClientCertificate(answer->certPem, answer->keyPem);
    if (!pair) return Error(std::string("failed parsing client key/certificate: ") + pair.error().what());
    if (auto leaf = checkLeaf(answer->certPem); !leaf)
      return Error(std::string("failed parsing client leaf certificate: ") + leaf.error().message());
    creds->cert = *pair;
  }

  bool closeConnections = false;
  {
    std::lock_guard<std::mutex> lock(cacheMu_);
    // Connections are closed only when earlier credentials existed and their certificate differs,
    // so the first run and a token-only renewal keep them open.
    closeConnections = cached_ && !sameCertificate(cached_->cert, creds->cert);
    cached_ = creds;
  }
  // Connections made with the old certificate would keep presenting it.
  if (closeConnections) tracker_.closeAll();
  return std::shared_ptr<const Credentials>(creds);
}

}  // namespace brindlow::auth
