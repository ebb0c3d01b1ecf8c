#pragma once
// The ExecCredential objects exchanged with a credential plugin
// (client.authentication.k8s.io v1 and v1beta1): the request written into
// KUBERNETES_EXEC_INFO, and the answer read from the plugin's output.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace brindlow::auth {

inline constexpr const char* kExecV1 = "client.authentication.k8s.io/v1";
inline constexpr const char* kExecV1beta1 = "client.authentication.k8s.io/v1beta1";

// What a plugin that asks for cluster information is told about the cluster.
struct ClusterInfo {
  std::string server;
  std::string tlsServerName;
  bool insecureSkipTlsVerify = false;
  std::string certificateAuthorityData;  // PEM bytes
  std::string proxyUrl;
  bool disableCompression = false;
  std::string configJson;  // the cluster's exec extension, "" when none
};

// One line of JSON and a line feed. Fails with "encode ExecCredentials: %v".
Result<std::string> encodeExecCredential(const std::string& apiVersion, bool interactive, const ClusterInfo* cluster);

struct PluginAnswer {
  std::string token;
  std::string certPem;
  std::string keyPem;
  std::optional<std::chrono::system_clock::time_point> expiry;  // nullopt: never expires
};

// Decodes and checks a plugin's output against the entry's API version.
// Error texts: "decoding stdout: %v", "exec plugin is configured to use API
// version %s, plugin returned version %s", "exec plugin didn't return a
// status field", "exec plugin didn't return a token or cert/key pair",
// "exec plugin returned only certificate or key, not both". No text ever
// holds the output itself (it carries credentials).
Result<PluginAnswer> decodeExecCredential(std::string_view output, const std::string& apiVersion);

// An RFC 3339 time ("2006-01-02T15:04:05Z", fraction and offset allowed).
std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view text);

}  // namespace brindlow::auth
