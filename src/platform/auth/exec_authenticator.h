#pragma once
// A credential plugin's authenticator: runs the plugin when no unexpired
// credentials are cached, one run at a time, and answers the plugin
// decoration, the certificate source and the 401 refresh. One per distinct
// plugin entry and cluster information, shared by both chains.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/auth/exec_credential.h"
#include "platform/auth/waiting_lock.h"
#include "platform/base/cancellation.h"
#include "platform/base/error.h"
#include "platform/kubeconfig/client_config.h"
#include "platform/net/client_certificate.h"
#include "platform/transport/connection_tracker.h"
#include "platform/transport/round_tripper.h"

namespace brindlow::auth {

struct Credentials {
  std::string token;
  std::shared_ptr<const net::ClientCertificate> cert;  // null: none
  std::optional<std::chrono::system_clock::time_point> expiry;  // nullopt: never expires
};

class ExecAuthenticator : public std::enable_shared_from_this<ExecAuthenticator> {
 public:
  // cluster: null when the entry does not ask for cluster information.
  ExecAuthenticator(const kubeconfig::ExecConfig& exec, std::optional<ClusterInfo> cluster);

  // The authenticator of the process-wide table for this entry and cluster,
  // made when absent. Throws brindlow::Error "exec plugin: invalid apiVersion %q".
  static std::shared_ptr<ExecAuthenticator> forEntry(const kubeconfig::ExecConfig& exec,
                                                      const std::optional<ClusterInfo>& cluster);

  // The cached credentials while unexpired, else those of a new run. Waits
  // for a run of another task first, and gives up with "net/http: request
  // canceled" when cancel fires meanwhile; a run this task started goes on
  // to its end whatever cancel does, and is cached. Errors are the run's
  // texts (not wrapped).
  Result<std::shared_ptr<const Credentials>> credentials(Cancellation* cancel);

  // After a 401 to a request sent with used: runs the plugin again unless
  // another task has replaced the credentials meanwhile. cancel ends only the
  // wait for another task's run.
  Result<void> refreshAfterUnauthorized(const std::shared_ptr<const Credentials>& used, Cancellation* cancel);

  // For TLS handshakes: the credentials' certificate, or null.
  net::ClientCertSource certSource();

  // The innermost decoration of a chain.
  std::shared_ptr<transport::RoundTripper> wrap(std::shared_ptr<transport::RoundTripper> next);

  transport::ConnectionTracker& tracker() { return tracker_; }

 private:
  // Runs the plugin and caches its credentials; the caller holds runLock_.
  Result<std::shared_ptr<const Credentials>> runLocked();
  Error notFoundError();

  kubeconfig::ExecConfig exec_;
  std::optional<ClusterInfo> cluster_;
  WaitingLock runLock_;  // held while the cache is examined and the plugin runs
  std::mutex cacheMu_;   // the cached pointer itself
  std::shared_ptr<const Credentials> cached_;
  transport::ConnectionTracker tracker_;
  // Not-installed notices: at most 10 per 3,600 s window.
  std::chrono::steady_clock::time_point noticeWindowStart_;
  int noticesInWindow_ = 0;
};

}  // namespace brindlow::auth
