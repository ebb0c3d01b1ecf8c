#pragma once
// Stores an authentication provider's refreshed settings in the kubeconfig.

#include <string>

#include "platform/kubeconfig/client_config.h"

namespace brindlow::kubeconfig {

// Bound to the kubeconfig file of the load and to the selected user's name.
class FileTokenPersister : public TokenPersister {
 public:
  FileTokenPersister(std::string path, std::string userName);

  // Reloads the file, puts config into the user's auth-provider entry and
  // writes the file back as YAML. Nothing is written when the user or its
  // auth-provider entry is gone, or the settings are already there. Throws
  // brindlow::Error on a failure to read or write.
  void persist(const std::map<std::string, std::string>& config) override;

  const std::string& path() const { return path_; }
  const std::string& userName() const { return userName_; }

 private:
  std::string path_;
  std::string userName_;
};

}  // namespace brindlow::kubeconfig
