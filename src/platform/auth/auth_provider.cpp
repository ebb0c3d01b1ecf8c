/*
 * Keeps a process-wide table from authentication-provider name to constructor and builds providers
 * from configuration entries. The table is filled once on first use with the oidc constructor and
 * two retired names whose constructors always throw a notice. Every lookup and construction runs
 * under the table's mutex.
 */
#include "platform/auth/auth_provider.h"

#include <mutex>

#include "platform/auth/oidc_provider.h"
#include "platform/base/error.h"
#include "platform/base/quote.h"

namespace brindlow::auth {

namespace {

// Retired providers: their constructor only tells what to use instead.
ProviderConstructor removed(std::string notice) {
  return [notice = std::move(notice)](const std::string&, const std::map<std::string, std::string>&,
                                      std::shared_ptr<kubeconfig::TokenPersister>) -> std::shared_ptr<AuthProvider> {
    throw Error(notice);
  };
}

struct Registry {
  std::mutex mu;
  std::map<std::string, ProviderConstructor> constructors;
};

Registry& registry() {
  // Built once on the first call, which static initialization guards against concurrent callers,
  // and never freed, so the table stays usable however late in process exit it is reached.
  static Registry* r = [] {
    auto* made = new Registry;
    made->constructors["oidc"] = newOidcProvider;
    made->constructors["azure"] = removed(
        "The azure auth plugin has been removed.\n"
        "Use the kubelogin credential plugin (https://github.com/Azure/kubelogin) in an exec entry instead.\n"
        "Credential plugins are described at "
        "https://kubernetes.io/docs/reference/access-authn-authz/authentication/#client-go-credential-plugins");
    made->constructors["gcp"] = removed(
        "The gcp auth plugin has been removed.\n"
        "Use the gke-gcloud-auth-plugin credential plugin in an exec entry instead.\n"
        "Credential plugins are described at "
        "https://kubernetes.io/docs/reference/access-authn-authz/authentication/#client-go-credential-plugins");
    return made;
  }();
  return *r;
}

}  // namespace

std::shared_ptr<AuthProvider> newAuthProvider(const std::string& serverAddress,
                                              const kubeconfig::AuthProviderConfig& entry) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.constructors.find(entry.name);
  if (it == r.constructors.end()) throw Error("no Auth Provider found for name " + quote(entry.name));
  // The constructor runs while the lock is held, so two providers are never built at once.
  return it->second(serverAddress, entry.config, entry.persister);
}

}  // namespace brindlow::auth
