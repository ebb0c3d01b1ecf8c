#include "platform/auth/oidc_provider.h"

#include <chrono>
#include <shared_mutex>

#include "platform/auth/idp_client.h"
#include "platform/auth/jwt.h"
#include "platform/auth/oauth2_refresh.h"
#include "platform/base/base64.h"
#include "platform/base/file.h"
#include "platform/auth/waiting_lock.h"
#include "platform/base/error.h"
#include "platform/net/root_certificates.h"
#include "platform/transport/authorization.h"

namespace brindlow::auth {

namespace {

// Whole seconds: "exp" may lie far beyond what the clock's nanoseconds
// reach (9999999999 is a common "never"), and a saturated claim must stay
// the latest time there is.
constexpr int64_t kExpiryMarginSeconds = 10;

// The token is used while now plus the margin is before its expiry.
bool stillValid(int64_t expiry) {
  using namespace std::chrono;
  int64_t now = floor<seconds>(system_clock::now()).time_since_epoch().count();
  return now + kExpiryMarginSeconds < expiry;
}

std::string value(const std::map<std::string, std::string>& table, const char* key) {
  auto it = table.find(key);
  return it == table.end() ? "" : it->second;
}

// One per server address, issuer and client id, shared by both chains.
class OidcState {
 public:
  OidcState(std::map<std::string, std::string> config, std::string caPem,
            std::shared_ptr<kubeconfig::TokenPersister> persister)
      : config_(std::move(config)), client_(std::move(caPem)), persister_(std::move(persister)) {}

  // The id token to send, refreshed first when needed; the whole of it
  // under the state's lock, so concurrent requests wait for one refresh.
  // Only that wait ends with the client: a refresh once started runs to its
  // end, since the provider may already have rotated the refresh token, and
  // losing the new one would make the next refresh send a spent one.
  Result<std::string> idToken(Cancellation* cancel) {
    WaitingGuard guard(lock_, cancel);
    if (!guard.held()) return Error(kRequestCanceled);
    std::string id = value(config_, "id-token");
    if (!id.empty()) {
      auto expiry = idTokenExpiry(id);
      if (!expiry) return expiry.error();
      if (stillValid(*expiry)) return id;
    }
    std::string refresh = value(config_, "refresh-token");
    if (refresh.empty()) return Error("No valid id-token, and cannot refresh without refresh-token");
    const std::string secret = value(config_, "client-secret");
    auto hide = [&](const std::string& text) { return redactSecrets(text, {refresh, secret, id}); };

    auto endpoint = discoverTokenEndpoint(client_, value(config_, "idp-issuer-url"));
    if (!endpoint) return Error(hide(endpoint.error().what()));
    RefreshGrant grant{value(config_, "client-id"), secret, refresh};
    auto answer = refreshToken(client_, *endpoint, grant);
    if (!answer) return Error(hide(std::string("failed to refresh token: ") + answer.error().what()));
    if (!answer->idToken)
      return Error(
          "token response did not contain an id_token, either the scope \"openid\" wasn't requested upon login, "
          "or the provider doesn't support id_tokens as part of the refresh response");

    std::map<std::string, std::string> next = config_;
    next["id-token"] = *answer->idToken;
    if (!answer->refreshToken.empty() && answer->refreshToken != refresh) next["refresh-token"] = answer->refreshToken;
    if (persister_) {
      if (auto stored = persister_->persist(next); !stored) {
        // The new tokens are dropped: the next request refreshes again.
        return Error(hide(std::string("could not persist new tokens: ") + stored.error().what()));
      }
    }
    config_ = std::move(next);
    return *answer->idToken;
  }

 private:
  WaitingLock lock_;
  std::map<std::string, std::string> config_;
  IdpClient client_;
  std::shared_ptr<kubeconfig::TokenPersister> persister_;
};

class OidcDecoration : public transport::RoundTripper {
 public:
  OidcDecoration(std::shared_ptr<OidcState> state, std::shared_ptr<transport::RoundTripper> next)
      : state_(std::move(state)), next_(std::move(next)) {}

  Result<std::unique_ptr<transport::Response>> roundTrip(const transport::OutboundRequest& request) override {
    if (transport::carriesOwnAuthorization(request)) return next_->roundTrip(request);
    auto token = state_->idToken(request.cancel);
    if (!token) return token.error();
    return next_->roundTrip(transport::withAuthorization(request, "Bearer " + *token));
  }

 private:
  std::shared_ptr<OidcState> state_;
  std::shared_ptr<transport::RoundTripper> next_;
};

class OidcProvider : public AuthProvider {
 public:
  explicit OidcProvider(std::shared_ptr<OidcState> state) : state_(std::move(state)) {}
  std::shared_ptr<transport::RoundTripper> wrap(std::shared_ptr<transport::RoundTripper> next) override {
    return std::make_shared<OidcDecoration>(state_, std::move(next));
  }

 private:
  std::shared_ptr<OidcState> state_;
};

struct StateTable {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<OidcState>> states;
};

StateTable& stateTable() {
  static StateTable* table = new StateTable;
  return *table;
}

}  // namespace

std::string redactSecrets(std::string text, std::initializer_list<std::string_view> secrets) {
  for (std::string_view secret : secrets) {
    // No real token or secret is shorter; a shorter value may be an
    // ordinary word ("oauth") that must not vanish from the text.
    if (secret.size() < 8) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 10))
      text.replace(at, secret.size(), "[redacted]");
  }
  return text;
}

std::shared_ptr<AuthProvider> newOidcProvider(const std::string& serverAddress,
                                              const std::map<std::string, std::string>& config,
                                              std::shared_ptr<kubeconfig::TokenPersister> persister) {
  const std::string issuer = value(config, "idp-issuer-url");
  const std::string clientId = value(config, "client-id");
  if (issuer.empty()) throw Error("Must provide idp-issuer-url");
  if (clientId.empty()) throw Error("Must provide client-id");
  const std::string key = serverAddress + '\n' + issuer + '\n' + clientId;
  StateTable& table = stateTable();
  {
    std::shared_lock<std::shared_mutex> lock(table.mu);
    auto it = table.states.find(key);
    if (it != table.states.end()) return std::make_shared<OidcProvider>(it->second);
  }

  // "extra-scopes" is accepted and unused: a refresh sends no scope.
  std::string caPem;
  if (auto data = config.find("idp-certificate-authority-data"); data != config.end()) {
    size_t bad = 0;
    auto decoded = base64Decode(data->second, kBase64Lines, &bad);
    if (!decoded) throw Error("illegal base64 data at input byte " + std::to_string(bad));
    caPem = std::move(*decoded);
  }
  if (caPem.empty()) {
    std::string file = value(config, "idp-certificate-authority");
    if (!file.empty()) {
      auto read = readWholeFile(file);
      if (!read) throw read.error();
      caPem = std::move(*read);
    }
  }
  if (!caPem.empty()) {
    if (auto roots = net::checkRootCertificates(caPem); !roots)
      throw Error(std::string("unable to load root certificates: ") + roots.error().message());
  }
  auto made = std::make_shared<OidcState>(config, std::move(caPem), std::move(persister));

  std::unique_lock<std::shared_mutex> lock(table.mu);
  // Another task may have entered a state first: that one is used.
  return std::make_shared<OidcProvider>(table.states.emplace(key, made).first->second);
}

}  // namespace brindlow::auth
