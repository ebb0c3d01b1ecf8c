/*
 * Builds the client configuration of a process running inside a cluster from a service-account
 * directory and the KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT environment variables.
 * inClusterConfig first decides whether it applies at all, then reads the token (a read failure
 * throws), then reads ca.crt and checks it with checkCertificatePool. When the CA cannot be read
 * or checked, the failure is logged and the configuration is returned without caFile.
 * checkCertificatePool walks the PEM blocks with OpenSSL and requires at least one certificate
 * that decodes.
 */
#include "platform/kubeconfig/in_cluster.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "platform/base/error.h"
#include "platform/kubeconfig/file_io.h"
#include "platform/log/log.h"

namespace brindlow::kubeconfig {

namespace {

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string openSslReason() {
  // Takes the reason of the most recent OpenSSL error and clears the queue, so later calls do not
  // pick up a stale error. A generic text is used when there is no error code.
  unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason ? reason : "malformed certificate";
}

}  // namespace

Result<void> checkCertificatePool(const std::string& pem, const std::string& path) {
  // The memory BIO reads pem in place, so pem must outlive bio.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return Error("error creating pool from " + path + ": out of memory");
  size_t certificates = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Other block types are skipped; the end of the blocks (or a block that
    // is not PEM at all) ends the bundle.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      ERR_clear_error();
      break;
    }
    std::string blockName = name;
    bool hasHeaders = header && *header;
    OPENSSL_free(name);
    OPENSSL_free(header);
    // name and header are freed just above. The data buffer is owned here, so each continue or
    // return below frees it.
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(data, [](unsigned char* p) { OPENSSL_free(p); });
    // Blocks of other types, and CERTIFICATE blocks that carry headers, are skipped and not
    // counted.
    if (blockName != "CERTIFICATE" || hasHeaders) continue;
    const unsigned char* p = data;
    // A CERTIFICATE block whose contents do not decode fails the whole bundle instead of being
    // skipped.
    X509* cert = d2i_X509(nullptr, &p, length);
    if (!cert) return Error("error creating pool from " + path + ": " + openSslReason());
    X509_free(cert);
    ++certificates;
  }
  // Text with no usable certificate block, such as an empty file or one holding only keys, is
  // rejected.
  if (certificates == 0)
    return Error("error creating pool from " + path + ": data does not contain any valid RSA or ECDSA certificates");
  return {};
}

std::optional<ClientConfig> inClusterConfig(const std::string& serviceAccountDir) {
  std::string dir = serviceAccountDir;
  // Adds the trailing slash, so "/sa" and "/sa/" give the same file names. An empty directory
  // leaves the names relative to the working directory.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  const std::string tokenPath = dir + "token";
  const std::string caPath = dir + "ca.crt";

  struct stat st;
  // A missing token or a directory named "token" means the process is not in a cluster. This is
  // reported as nullopt, not as an error.
  if (::stat(tokenPath.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  std::string host = getEnv("KUBERNETES_SERVICE_HOST");
  std::string port = getEnv("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) return std::nullopt;

  auto token = readBoundedFile(tokenPath);
  // Once the checks above pass, the process counts as being in a cluster, so an unreadable token
  // is thrown instead of returning nullopt.
  if (!token.ok()) throw token.error();

  ClientConfig config;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  config.host = "https://" + host + ":" + port;
  config.bearerToken = token.value();
  config.bearerTokenFile = tokenPath;

  auto ca = readBoundedFile(caPath);
  // A read failure and a parse failure both end in the same error branch below.
  Result<void> pool = ca.ok() ? checkCertificatePool(ca.value(), caPath) : Result<void>(ca.error());
  if (pool) {
    config.caFile = caPath;
  } else {
    LOG_ERROR("Expected to load root CA config from ", caPath, ", but got err: ", pool.error().message());
  }
  return config;
}

}  // namespace brindlow::kubeconfig
