/*
 * Keeps a client certificate and key pair loaded from files, reloading once the last load is more
 * than a second old. get() answers under the shared lock while fresh and takes the exclusive lock
 * only to reload.
 */
#include "platform/transport/cert_file_cache.h"

#include <mutex>

#include "platform/base/file.h"

namespace brindlow::transport {

namespace {

constexpr auto kMaxAge = std::chrono::seconds(1);

}  // namespace

CertFileCache::CertFileCache(std::string certFile, std::string keyFile, Clock clock)
    : certFile_(std::move(certFile)),
      keyFile_(std::move(keyFile)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      current_(load()),
      loadedAt_(clock_()),
      loads_(1) {}

CertFileCache::Loaded CertFileCache::load() const {
  auto cert = readWholeFile(certFile_);
  // A certificate file that cannot be read fails before the key file is read. The error becomes
  // the cached result.
  if (!cert) return cert.error();
  auto key = readWholeFile(keyFile_);
  if (!key) return key.error();
  return net::parseClientCertificate(*cert, *key);
}

// Stale once more than one second old.
bool CertFileCache::stale(std::chrono::steady_clock::time_point now) const { return now - loadedAt_ > kMaxAge; }

Result<std::shared_ptr<const net::ClientCertificate>> CertFileCache::get() {
  {
    std::shared_lock lock(mu_);
    if (!stale(clock_())) return current_;
  }
  std::unique_lock lock(mu_);
  // The age is checked again because another task may have reloaded between the two locks. Its
  // result is then returned without a second load.
  if (stale(clock_())) {
    current_ = load();
    loadedAt_ = clock_();
    ++loads_;
  }
  return current_;
}

int CertFileCache::loads() const {
  std::shared_lock lock(mu_);
  return loads_;
}

}  // namespace brindlow::transport
