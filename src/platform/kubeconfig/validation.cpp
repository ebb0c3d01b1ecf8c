/*
 * Checks the user and cluster that loading selected, collecting one message per failed check
 * instead of stopping at the first. validateSelection runs the context, user and cluster checks in
 * that order into one list, and invalidConfiguration folds such a list into a single Error.
 * File-backed settings are only probed by opening them. A path that exists but cannot be opened is
 * therefore reported here, before any TLS material is read.
 */
#include "platform/kubeconfig/validation.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/quote.h"
#include "platform/kubeconfig/url_reader.h"

namespace brindlow::kubeconfig {

namespace {

// Whether a file can be opened for reading; else why not. The file is only
// opened (never read, and a FIFO does not block), as its content is read
// when the TLS settings are built.
Result<void> checkOpenable(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO with no writer from waiting. The descriptor is closed at
  // once, since only the ability to open matters.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  ::close(fd);
  return {};
}

void validateUser(const std::string& name, const UserEntry& u, std::vector<std::string>& errors) {
  // hasCert is true when either the file or the inline data is set. The key checks run only then,
  // so a key with no certificate is not reported.
  bool hasCert = !u.clientCertificate.empty() || !u.clientCertificateData.empty();
  if (!u.clientCertificate.empty() && !u.clientCertificateData.empty())
    errors.push_back("client-cert-data and client-cert are both specified for " + name +
                     ". client-cert-data will override.");
  if (hasCert) {
    if (!u.clientKey.empty() && !u.clientKeyData.empty())
      errors.push_back("client-key-data and client-key are both specified for " + name +
                       "; client-key-data will override");
    if (u.clientKey.empty() && u.clientKeyData.empty())
      errors.push_back("client-key-data or client-key must be specified for " + name +
                       " to use the clientCert authentication method.");
  }
  if (!u.clientCertificate.empty()) {
    if (auto opened = checkOpenable(u.clientCertificate); !opened)
      errors.push_back("unable to read client-cert " + u.clientCertificate + " for " + name + " due to " +
                       opened.error().message());
  }
  // The key file is probed only when a certificate is configured too, matching the key checks
  // above.
  if (hasCert && !u.clientKey.empty()) {
    if (auto opened = checkOpenable(u.clientKey); !opened)
      errors.push_back("unable to read client-key " + u.clientKey + " for " + name + " due to " +
                       opened.error().message());
  }
  // The exec fields are still checked after this conflict, so one user can yield several messages.
  if (u.exec && u.authProvider)
    errors.push_back("authProvider cannot be provided in combination with an exec plugin for " + name);
  if (u.exec) {
    const ExecEntry& e = *u.exec;
    if (e.command.empty())
      errors.push_back("command must be specified for " + name + " to use exec authentication plugin");
    if (e.apiVersion.empty())
      errors.push_back("apiVersion must be specified for " + name + " to use exec authentication plugin");
    for (const auto& var : e.env) {
      if (var.name.empty())
        errors.push_back("env variable name must be specified for " + name + " to use exec authentication plugin");
    }
    // An empty interactiveMode and an unknown one give different messages. Only "Never",
    // "IfAvailable" and "Always" pass, and the comparison is case-sensitive.
    if (e.interactiveMode.empty()) {
      errors.push_back("interactiveMode must be specified for " + name + " to use exec authentication plugin");
    } else if (e.interactiveMode != "Never" && e.interactiveMode != "IfAvailable" && e.interactiveMode != "Always") {
      errors.push_back("invalid interactiveMode for " + name + ": " + quote(e.interactiveMode));
    }
  }
  // Only a token together with a user name or password counts here. A client certificate beside a
  // token is not reported by this check.
  if (!u.token.empty() && (!u.username.empty() || !u.password.empty()))
    errors.push_back("more than one authentication method found for " + name +
                     "; found [token basicAuth], only one is allowed");
  // For example, impersonateGroups set while impersonate is empty is refused.
  if (u.impersonate.empty() &&
      (!u.impersonateUid.empty() || !u.impersonateGroups.empty() || !u.impersonateUserExtra.empty()))
    errors.push_back("requesting uid, groups or user-extra for " + name + " without impersonating a user");
}

void validateCluster(const std::string& name, const ClusterEntry& c, std::vector<std::string>& errors) {
  if (!c.proxyUrl.empty()) {
    // The proxy URL is redacted in this message as well as inside checkProxyUrl's text, so its
    // password appears in neither.
    if (auto checked = checkProxyUrl(c.proxyUrl); !checked)
      errors.push_back("invalid 'proxy-url' " + quote(redactPassword(c.proxyUrl)) + " for cluster " + quote(name) + ": " +
                       checked.error().message());
  }
  if (!c.certificateAuthority.empty() && !c.certificateAuthorityData.empty())
    errors.push_back("certificate-authority-data and certificate-authority are both specified for " + name +
                     ". certificate-authority-data will override.");
  if (!c.certificateAuthority.empty()) {
    if (auto opened = checkOpenable(c.certificateAuthority); !opened)
      errors.push_back("unable to read certificate-authority " + c.certificateAuthority + " for " + name +
                       " due to " + opened.error().message());
  }
}

}  // namespace

// Each check appends to the same list, so the order is context, then user, then cluster. An empty
// list means the selection passed.
std::vector<std::string> validateSelection(const Selection& s) {
  std::vector<std::string> errors;
  if (s.missingCurrentContext)
    errors.push_back("context was not found for specified context: " + *s.missingCurrentContext);
  validateUser(s.userName, s.user, errors);
  validateCluster(s.clusterName, s.cluster, errors);
  return errors;
}

std::optional<Error> invalidConfiguration(const std::vector<std::string>& texts) {
  std::vector<std::string> distinct;
  for (const auto& t : texts)
    if (std::find(distinct.begin(), distinct.end(), t) == distinct.end()) distinct.push_back(t);
  if (distinct.empty()) return std::nullopt;
  // A single distinct text is shown without brackets, so {"x", "x"} gives "invalid configuration:
  // x".
  if (distinct.size() == 1) return Error("invalid configuration: " + distinct[0]);
  std::string joined;
  for (const auto& t : distinct) joined += (joined.empty() ? "" : ", ") + t;
  return Error("invalid configuration: [" + joined + "]");
}

}  // namespace brindlow::kubeconfig
