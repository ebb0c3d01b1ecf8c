// Stand-in until the kubeconfig loader lands: the default configuration, and
// the stat error for a named file that does not exist.
#include "platform/kubeconfig/loader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/base/error.h"

namespace brindlow::kubeconfig {

Loader::Loader(std::string serviceAccountDir) : serviceAccountDir_(std::move(serviceAccountDir)) {}

ClientConfig Loader::load(const ClientOptions& options) const {
  if (!options.kubeconfigPath.empty()) {
    struct stat st;
    if (::stat(options.kubeconfigPath.c_str(), &st) != 0 && errno == ENOENT)
      throw sysError("stat", options.kubeconfigPath, ENOENT);
    std::ifstream in(options.kubeconfigPath, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof())
      throw Error("error loading config file \"" + options.kubeconfigPath + "\": read failed");
  }
  ClientConfig config;
  const char* master = std::getenv("KUBERNETES_MASTER");
  config.host = master && *master ? master : "http://localhost:8080";
  return config;
}

}  // namespace brindlow::kubeconfig
