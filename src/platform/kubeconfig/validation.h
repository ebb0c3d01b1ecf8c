#pragma once
// Private to kubeconfig/: the checks of the selected context, user and
// cluster, run before the client configuration is built.

#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/kubeconfig/kubeconfig.h"

namespace brindlow::kubeconfig {

// What loading selected from the kubeconfig.
struct Selection {
  // Set when no context was named in the options and current-context names
  // no entry: the current-context text.
  std::optional<std::string> missingCurrentContext;
  std::string userName;     // as the context gives it, "" when none
  UserEntry user;           // empty when the context names no entry
  std::string clusterName;  // as the context gives it
  ClusterEntry cluster;     // the entry laid over the default endpoint
};

// The failed checks' texts in check order, one per failure.
std::vector<std::string> validateSelection(const Selection& selection);

// "invalid configuration: <text>" for one distinct text, or with several
// "[a, b]"; nullopt when texts is empty. Repeated texts count once.
std::optional<Error> invalidConfiguration(const std::vector<std::string>& texts);

}  // namespace brindlow::kubeconfig
