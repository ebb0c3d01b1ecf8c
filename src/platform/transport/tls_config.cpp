/*
 * Turns the client configuration's TLS fields into TlsSettings, or nothing when none are set.
 * buildTlsSettings checks the CA/insecure clash, reads CA, certificate and key (inline data
 * first), validates the roots and either parses the client pair or leaves both paths to a
 * CertFileCache; buildTlsClientConfig runs it on a trust-only copy. Failures are thrown, not
 * returned.
 */
#include "platform/transport/tls_config.h"

#include "platform/base/file.h"
#include "platform/net/root_certificates.h"
#include "platform/transport/cert_file_cache.h"

namespace brindlow::transport {

namespace {

bool hasCa(const kubeconfig::ClientConfig& c) { return !c.caData.empty() || !c.caFile.empty(); }

bool hasCertAuth(const kubeconfig::ClientConfig& c) {
  return (!c.certData.empty() || !c.certFile.empty()) && (!c.keyData.empty() || !c.keyFile.empty());
}

// Inline data wins over a file; a file is read whole.
std::string dataOrFile(const std::string& data, const std::string& file) {
  // Returns data as is when set, and the empty string when neither is given; a failed file read is
  // thrown with the file system's own error.
  if (!data.empty() || file.empty()) return data;
  auto read = readWholeFile(file);
  if (!read) throw read.error();
  return std::move(*read);
}

}  // namespace

bool needsTlsSettings(const kubeconfig::ClientConfig& config, bool pluginCertSource) {
  return hasCa(config) || hasCertAuth(config) || pluginCertSource || config.insecure || !config.serverName.empty();
}

std::optional<TlsSettings> buildTlsSettings(const kubeconfig::ClientConfig& config, bool pluginCertSource) {
  if (!needsTlsSettings(config, pluginCertSource)) return std::nullopt;
  // Checked before any file is read, so this message wins over a missing CA file.
  if (hasCa(config) && config.insecure)
    throw Error("specifying a root certificates file with the insecure flag is not allowed");

  // Files in this order: certificate authority, client certificate, client
  // key. The pair is file-backed when both come from files alone.
  std::string caPem = dataOrFile(config.caData, config.caFile);
  // Judged on the raw fields; the files are still read just below, so a missing one fails start-up
  // even when the cache will load them.
  bool fileBacked = !config.certFile.empty() && config.certData.empty() && !config.keyFile.empty() &&
                    config.keyData.empty();
  std::string certPem = dataOrFile(config.certData, config.certFile);
  std::string keyPem = dataOrFile(config.keyData, config.keyFile);

  TlsSettings out;
  out.tls.insecureSkipVerify = config.insecure;
  out.tls.serverName = config.serverName;
  // Empty data (an empty file) leaves the system's roots in force.
  if (!caPem.empty()) {
    if (auto roots = net::checkRootCertificates(caPem); !roots)
      throw Error(std::string("unable to load root certificates: ") + roots.error().message());
    out.tls.caPem = std::move(caPem);
  }
  if (hasCertAuth(config)) {
    if (fileBacked) {
      out.certificateFiles = std::make_shared<CertFileCache>(config.certFile, config.keyFile);
    } else {
      auto parsed = net::parseClientCertificate(certPem, keyPem);
      if (!parsed) throw parsed.error();
      out.parsedCertificate = std::move(*parsed);
    }
  }
  return out;
}

net::TlsClientConfig buildTlsClientConfig(const kubeconfig::ClientConfig& config) {
  // Only the trust fields are copied, so certificate and key fields are ignored and no plugin
  // source counts; with none set, needsTlsSettings is false and a default TlsClientConfig comes
  // back.
  kubeconfig::ClientConfig trustOnly;
  trustOnly.caData = config.caData;
  trustOnly.caFile = config.caFile;
  trustOnly.insecure = config.insecure;
  trustOnly.serverName = config.serverName;
  auto settings = buildTlsSettings(trustOnly, false);
  return settings ? settings->tls : net::TlsClientConfig{};
}

}  // namespace brindlow::transport
