#pragma once
// The certificate-file cache of a file-backed client certificate (client
// certificate and key both from files): the pair or the error of the last
// load, served while at most one second old, then loaded again.

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "platform/base/error.h"
#include "platform/net/client_certificate.h"

namespace brindlow::transport {

class CertFileCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Loads the pair once now; a load error is kept for get(), not reported.
  // clock: for tests; null means the steady clock.
  CertFileCache(std::string certFile, std::string keyFile, Clock clock = nullptr);

  // The cached pair or error while the last load is at most one second old;
  // otherwise one task loads again (under the write lock, checking the age
  // again first) and everyone gets its result. Errors: the file system's
  // text ("open <path>: ...") or the TLS stack's text for a bad pair.
  Result<std::shared_ptr<const net::ClientCertificate>> get();

  // Loads made so far (the one at construction included), for tests.
  int loads() const;

 private:
  using Loaded = Result<std::shared_ptr<const net::ClientCertificate>>;
  Loaded load() const;
  bool stale(std::chrono::steady_clock::time_point now) const;

  const std::string certFile_;
  const std::string keyFile_;
  const Clock clock_;
  mutable std::shared_mutex mu_;
  Loaded current_;
  std::chrono::steady_clock::time_point loadedAt_;
  int loads_ = 0;
};

}  // namespace brindlow::transport
