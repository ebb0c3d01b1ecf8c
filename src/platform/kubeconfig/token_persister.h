#pragma once
// Stores an authentication provider's refreshed settings in the kubeconfig.

#include <string>

#include "platform/kubeconfig/client_config.h"

namespace brindlow::kubeconfig {

// Bound to the kubeconfig file of the load and to the selected user's name.
class FileTokenPersister : public TokenPersister {
 public:
  FileTokenPersister(std::string path, std::string userName);

  // Reloads the file and puts config into the user's auth-provider entry;
  // nothing is written when the user or its auth-provider entry is gone.
  // Otherwise takes "<file>.lock" (made exclusively; an existing one fails
  // at once with the system's text), reloads once more, and rewrites the
  // file holding the entry unless it already says the same: the entry goes
  // in with the absolute paths loading gave it, the rest of that file as
  // written (relative paths stay relative). The lock file is removed on
  // every path.
  Result<void> persist(const std::map<std::string, std::string>& config) override;

  const std::string& path() const { return path_; }
  const std::string& userName() const { return userName_; }

 private:
  std::string path_;
  std::string userName_;
};

}  // namespace brindlow::kubeconfig
