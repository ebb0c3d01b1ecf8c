/*
 * Turns a kubeconfig file and the environment into a ClientConfig. The constructor fixes the
 * default endpoint and default file once. load then migrates a legacy file, reads the chosen file,
 * picks a context with its user and cluster, and validates that selection. It copies the fields
 * into the client configuration, passing credentials and TLS settings only for an HTTPS host. When
 * the result adds nothing to the defaults, an in-cluster configuration found under the
 * service-account directory replaces it.
 */
#include "platform/kubeconfig/loader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/base/error.h"
#include "platform/base/quote.h"
#include "platform/kubeconfig/file_io.h"
#include "platform/kubeconfig/in_cluster.h"
#include "platform/kubeconfig/install_hint.h"
#include "platform/kubeconfig/kubeconfig_file.h"
#include "platform/kubeconfig/migration.h"
#include "platform/kubeconfig/token_persister.h"
#include "platform/kubeconfig/url_reader.h"
#include "platform/kubeconfig/validation.h"

namespace brindlow::kubeconfig {

namespace {

constexpr const char* kLocalEndpoint = "http://localhost:8080";
constexpr const char* kExecExtensionName = "client.authentication.k8s.io/exec";

// Unset and empty variables both give "".
std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// "$HOME/.kube/<name>", or ".kube/<name>" below the working directory when
// HOME is unset or empty.
std::string kubeDirFile(const std::string& name) {
  std::string home = getEnv("HOME");
  if (home.empty()) return ".kube/" + name;
  // For example, HOME=/home/a gives "/home/a/.kube/config", and HOME=/ gives "/.kube/config" with
  // no doubled slash.
  if (home.back() != '/') home += '/';
  return home + ".kube/" + name;
}

// The cluster entry laid over a start that holds only the default endpoint:
// every key of the entry that has a value replaces the start's.
ClusterEntry overlayCluster(const std::string& defaultEndpoint, const ClusterEntry* entry) {
  ClusterEntry c;
  c.server = defaultEndpoint;
  if (!entry) return c;
  auto text = [](std::string& to, const std::string& from) {
    if (!from.empty()) to = from;
  };
  text(c.server, entry->server);
  text(c.tlsServerName, entry->tlsServerName);
  c.insecureSkipTlsVerify = c.insecureSkipTlsVerify || entry->insecureSkipTlsVerify;
  text(c.certificateAuthority, entry->certificateAuthority);
  text(c.certificateAuthorityData, entry->certificateAuthorityData);
  text(c.proxyUrl, entry->proxyUrl);
  c.disableCompression = c.disableCompression || entry->disableCompression;
  if (!entry->extensions.empty()) c.extensions = entry->extensions;
  text(c.origin, entry->origin);
  return c;
}

// The host is compared after the same normalization load applies to the server, so the default
// endpoint matches however it was spelled.
bool isDefault(const ClientConfig& c, const std::string& defaultEndpoint) {
  const ImpersonationConfig& imp = c.impersonate;
  return c.host == normalizeServerAddress(defaultEndpoint) && c.proxyUrl.empty() && !c.disableCompression && imp.userName.empty() &&
         imp.uid.empty() && imp.groups.empty() && imp.extra.empty() && c.bearerToken.empty() &&
         c.bearerTokenFile.empty() && c.username.empty() && c.password.empty() && !c.hasTlsSettings() &&
         !c.authProvider && !c.exec;
}

}  // namespace

Loader::Loader(std::string serviceAccountDir)
    : serviceAccountDir_(std::move(serviceAccountDir)),
      defaultEndpoint_(getEnv("KUBERNETES_MASTER")),
      defaultKubeconfigPath_(kubeDirFile("config")) {
  // A KUBERNETES_MASTER set but empty also falls back to the local endpoint.
  if (defaultEndpoint_.empty()) defaultEndpoint_ = kLocalEndpoint;
}

ClientConfig Loader::load(const ClientOptions& options) const {
  // Which file: one name, taken whole (a ":" list is one odd name).
  const bool explicitFile = !options.kubeconfigPath.empty();
  const std::string path = explicitFile ? options.kubeconfigPath : defaultKubeconfigPath_;

  // Migration runs on every load, even when an explicit file is named, and any error it throws
  // aborts the load.
  migrateLegacyKubeconfig(kubeDirFile(".kubeconfig"), defaultKubeconfigPath_);

  if (explicitFile) {
    struct stat st;
    // A named file must exist. Other stat failures fall through, so the read reports its own
    // error. The default file may be missing and then loads as an empty kubeconfig.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) throw sysError("stat", path, ENOENT);
  }

  Kubeconfig kubeconfig = loadKubeconfigFile(path, !explicitFile);

  // Select the context, its user and its cluster.
  Selection selection;
  const ContextEntry* context = nullptr;
  // A context named in the options must exist. A current-context that names nothing is only
  // recorded, for validation to judge.
  if (!options.contextName.empty()) {
    context = kubeconfig.findContext(options.contextName);
    if (!context) throw Error("context " + quote(options.contextName) + " does not exist");
  } else if (!kubeconfig.currentContext.empty()) {
    context = kubeconfig.findContext(kubeconfig.currentContext);
    if (!context) selection.missingCurrentContext = kubeconfig.currentContext;
  }
  if (context) {
    selection.userName = context->user;
    selection.clusterName = context->cluster;
  }
  // A name that finds no entry leaves an empty user and a cluster holding only the default
  // endpoint.
  const UserEntry* user = selection.userName.empty() ? nullptr : kubeconfig.findUser(selection.userName);
  if (user) selection.user = *user;
  const ClusterEntry* cluster = selection.clusterName.empty() ? nullptr : kubeconfig.findCluster(selection.clusterName);
  selection.cluster = overlayCluster(defaultEndpoint_, cluster);

  if (auto invalid = invalidConfiguration(validateSelection(selection))) throw *invalid;

  // Build the client configuration.
  const UserEntry& u = selection.user;
  const ClusterEntry& c = selection.cluster;
  ClientConfig config;
  config.host = normalizeServerAddress(c.server);
  config.proxyUrl = c.proxyUrl;
  config.disableCompression = c.disableCompression;
  // Impersonation is taken only when a user name to impersonate is set; a uid, groups or extra
  // alone are dropped.
  if (!u.impersonate.empty()) {
    config.impersonate.userName = u.impersonate;
    config.impersonate.uid = u.impersonateUid;
    config.impersonate.groups = u.impersonateGroups;
    config.impersonate.extra = u.impersonateUserExtra;
  }

  // Credentials and TLS settings travel only to an HTTPS server.
  if (isHttpsAddress(config.host)) {
    // An inline token wins over tokenFile, though the file name is still kept. With only
    // tokenFile, the file is read now, and a read failure aborts the load.
    if (!u.token.empty()) {
      config.bearerToken = u.token;
      config.bearerTokenFile = u.tokenFile;
    } else if (!u.tokenFile.empty()) {
      auto token = readBoundedFile(u.tokenFile);
      if (!token.ok()) throw token.error();
      config.bearerToken = token.value();
      config.bearerTokenFile = u.tokenFile;
    }
    // Key file and data are copied only alongside a client certificate given as a file or as data.
    if (!u.clientCertificate.empty() || !u.clientCertificateData.empty()) {
      config.certFile = u.clientCertificate;
      config.certData = u.clientCertificateData;
      config.keyFile = u.clientKey;
      config.keyData = u.clientKeyData;
    }
    if (!u.username.empty() || !u.password.empty()) {
      config.username = u.username;
      config.password = u.password;
    }
    if (u.authProvider) {
      // The persister is given the kubeconfig path and the name of the user entry the provider
      // came from.
      config.authProvider = AuthProviderConfig{u.authProvider->name, u.authProvider->config,
                                               std::make_shared<FileTokenPersister>(path, selection.userName)};
    }
    if (u.exec) {
      const ExecEntry& e = *u.exec;
      ExecConfig exec;
      exec.command = e.command;
      exec.args = e.args;
      exec.env = e.env;
      exec.apiVersion = e.apiVersion;
      exec.installHint = cleanInstallHint(e.installHint);
      exec.provideClusterInfo = e.provideClusterInfo;
      exec.interactiveMode = e.interactiveMode;
      // If several cluster extensions carry the exec name, the last one wins. Its raw JSON text is
      // passed on unchanged.
      for (const auto& ext : c.extensions)
        if (ext.name == kExecExtensionName) exec.clusterExtensionJson = ext.json;
      config.exec = std::move(exec);
    }
    config.caFile = c.certificateAuthority;
    config.caData = c.certificateAuthorityData;
    config.insecure = c.insecureSkipTlsVerify;
    config.serverName = c.tlsServerName;
  }

  // Nothing beyond the defaults: inside a cluster its own configuration wins.
  if (!isDefault(config, defaultEndpoint_)) return config;
  if (auto inCluster = inClusterConfig(serviceAccountDir_)) return std::move(*inCluster);
  // With no in-cluster configuration found, the default configuration is returned.
  return config;
}

}  // namespace brindlow::kubeconfig
