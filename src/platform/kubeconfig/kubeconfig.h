#pragma once
// The kubeconfig document (version "v1", kind "Config") as this program
// reads and writes it: clusters, users and contexts in file order, each entry
// with the file it was read from. Keys the program never uses are kept only
// as far as writing the file back needs them.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/kubeconfig/client_config.h"

namespace brindlow::kubeconfig {

// One entry of an "extensions" list; the value is kept as JSON text.
struct Extension {
  std::string name;
  std::string json;
  bool operator==(const Extension&) const = default;
};

struct ClusterEntry {
  std::string server;
  std::string tlsServerName;
  bool insecureSkipTlsVerify = false;
  std::string certificateAuthority;
  std::string certificateAuthorityData;  // decoded bytes
  std::string proxyUrl;
  bool disableCompression = false;
  std::vector<Extension> extensions;
  std::string origin;  // the file the entry was read from
  bool operator==(const ClusterEntry&) const = default;
};

struct AuthProviderEntry {
  std::string name;
  std::map<std::string, std::string> config;
  bool operator==(const AuthProviderEntry&) const = default;
};

struct ExecEntry {
  std::string command;
  std::vector<std::string> args;
  std::vector<ExecEnvVar> env;
  std::string apiVersion;
  std::string installHint;
  bool provideClusterInfo = false;
  std::string interactiveMode;
  bool operator==(const ExecEntry&) const = default;
};

struct UserEntry {
  std::string clientCertificate;
  std::string clientCertificateData;  // decoded bytes
  std::string clientKey;
  std::string clientKeyData;          // decoded bytes
  std::string token;
  std::string tokenFile;
  std::string impersonate;            // "as"
  std::string impersonateUid;         // "as-uid"
  std::vector<std::string> impersonateGroups;
  std::map<std::string, std::vector<std::string>> impersonateUserExtra;
  std::string username;
  std::string password;
  std::optional<AuthProviderEntry> authProvider;
  std::optional<ExecEntry> exec;
  std::vector<Extension> extensions;
  std::string origin;
  bool operator==(const UserEntry&) const = default;
};

struct ContextEntry {
  std::string cluster;
  std::string user;
  std::string namespace_;
  std::vector<Extension> extensions;
  std::string origin;
  bool operator==(const ContextEntry&) const = default;
};

template <typename Entry>
struct Named {
  std::string name;
  Entry entry;
  bool operator==(const Named&) const = default;
};

struct Preferences {
  bool colors = false;
  std::vector<Extension> extensions;
  bool operator==(const Preferences&) const = default;
};

struct Kubeconfig {
  Preferences preferences;
  std::vector<Named<ClusterEntry>> clusters;
  std::vector<Named<UserEntry>> users;
  std::vector<Named<ContextEntry>> contexts;
  std::string currentContext;
  std::vector<Extension> extensions;
  bool operator==(const Kubeconfig&) const = default;

  // The entry of that name, or nullptr.
  const ClusterEntry* findCluster(const std::string& name) const;
  const UserEntry* findUser(const std::string& name) const;
  UserEntry* findUser(const std::string& name);
  const ContextEntry* findContext(const std::string& name) const;
};

// Decodes a kubeconfig document (YAML or JSON). Applies the defaults of the
// format (missing apiVersion "v1", kind "Config", an exec plugin's
// interactiveMode by its apiVersion) and records origin in every entry.
// Throws brindlow::Error with the decoder's message for a document that does
// not parse, is not a v1 Config, holds a value of the wrong type, or repeats a
// name in one of its lists.
Kubeconfig decodeKubeconfig(std::string_view data, const std::string& origin);

// The document as YAML with apiVersion "v1" and kind "Config".
std::string encodeKubeconfig(const Kubeconfig& config);

// Makes the relative file names of every cluster and user entry absolute
// against the directory of configPath (itself made absolute against the
// working directory): certificate authority, client certificate and key,
// token file, and an exec command that contains a "/". Throws
// brindlow::Error when the directory cannot be made absolute.
void resolveRelativePaths(Kubeconfig& config, const std::string& configPath);

}  // namespace brindlow::kubeconfig
