#pragma once
// The client configuration: what the loader builds from the kubeconfig and
// the proxy consumes (server address, TLS settings, credentials).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace brindlow::kubeconfig {

struct ExecEnvVar {
  std::string name;
  std::string value;
  bool operator==(const ExecEnvVar&) const = default;
};

// A user's credential plugin ("exec").
struct ExecConfig {
  std::string command;
  std::vector<std::string> args;
  std::vector<ExecEnvVar> env;
  std::string apiVersion;
  std::string installHint;  // cleaned of non-printable characters
  bool provideClusterInfo = false;
  std::string interactiveMode;  // "Never", "IfAvailable", "Always"
  // The cluster's "client.authentication.k8s.io/exec" extension as JSON text,
  // empty when the cluster has none.
  std::string clusterExtensionJson;
};

// Writes refreshed authentication-provider settings back into the kubeconfig.
class TokenPersister {
 public:
  virtual ~TokenPersister() = default;
  // Stores the settings; the failure when they could not be stored.
  virtual Result<void> persist(const std::map<std::string, std::string>& config) = 0;
};

struct AuthProviderConfig {
  std::string name;
  std::map<std::string, std::string> config;
  std::shared_ptr<TokenPersister> persister;
};

struct ImpersonationConfig {
  std::string userName;
  std::string uid;
  std::vector<std::string> groups;
  std::map<std::string, std::vector<std::string>> extra;
};

struct ClientConfig {
  std::string host;       // server address as the loader wrote it
  std::string proxyUrl;   // empty when none
  bool disableCompression = false;
  ImpersonationConfig impersonate;  // set when the user's "as" is non-empty

  // HTTPS only.
  std::string bearerToken;
  std::string bearerTokenFile;
  std::string username;
  std::string password;
  std::string certFile;
  std::string certData;   // decoded bytes
  std::string keyFile;
  std::string keyData;    // decoded bytes
  std::string caFile;
  std::string caData;     // decoded bytes
  bool insecure = false;
  std::string serverName;
  std::optional<AuthProviderConfig> authProvider;
  std::optional<ExecConfig> exec;

  // True when any TLS setting of its own is present (CA, client certificate
  // or key, skip-verification, server name).
  bool hasTlsSettings() const {
    return !caFile.empty() || !caData.empty() || !certFile.empty() || !certData.empty() ||
           !keyFile.empty() || !keyData.empty() || insecure || !serverName.empty();
  }
};

// What the program hands the loader. Only the two settings below are ever
// changed from their defaults.
struct ClientOptions {
  std::string kubeconfigPath;  // empty: the default kubeconfig file
  std::string contextName;     // empty: the kubeconfig's current-context
};

}  // namespace brindlow::kubeconfig
