#include "platform/kubeconfig/token_persister.h"

#include "platform/kubeconfig/kubeconfig_file.h"

namespace brindlow::kubeconfig {

FileTokenPersister::FileTokenPersister(std::string path, std::string userName)
    : path_(std::move(path)), userName_(std::move(userName)) {}

void FileTokenPersister::persist(const std::map<std::string, std::string>& config) {
  Kubeconfig current = loadKubeconfigFile(path_, true);
  UserEntry* user = current.findUser(userName_);
  if (!user || !user->authProvider) return;
  if (user->authProvider->config == config) return;
  user->authProvider->config = config;
  writeKubeconfigFile(path_, current);
}

}  // namespace brindlow::kubeconfig
