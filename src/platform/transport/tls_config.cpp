#include "platform/transport/tls_config.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace brindlow::transport {

namespace {

struct PemBlock {
  std::string type;
  bool hasHeaders = false;
  std::string der;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The line starting at pos (without its end) and the position after it.
std::string_view lineAt(std::string_view data, size_t pos, size_t* next) {
  size_t eol = data.find('\n', pos);
  if (eol == std::string_view::npos) {
    *next = data.size();
    return data.substr(pos);
  }
  *next = eol + 1;
  std::string_view line = data.substr(pos, eol - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool base64Decode(std::string_view text, std::string* out) {
  std::string clean;
  for (char c : text)
    if (!isBlank(c)) clean += c;
  if (clean.size() % 4 != 0) return false;
  out->assign(clean.size() / 4 * 3, '\0');
  if (clean.empty()) return true;
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out->data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return false;
  size_t pad = 0;
  while (pad < 2 && clean[clean.size() - 1 - pad] == '=') ++pad;
  out->resize(static_cast<size_t>(n) - pad);
  return true;
}

// The next PEM block in data (text before it is skipped, as in RFC 7468's
// lax parsing); data becomes what follows the block. False when no block
// is left, data then unchanged.
bool nextPemBlock(std::string_view& data, PemBlock* block) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  size_t from = 0;
  for (;;) {
    size_t at = data.find(kBegin, from);
    if (at == std::string_view::npos) return false;
    from = at + 1;
    if (at > 0 && data[at - 1] != '\n') continue;
    size_t next = 0;
    std::string_view line = lineAt(data, at, &next);
    while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
    if (line.size() < kBegin.size() + 5 || line.substr(line.size() - 5) != "-----") continue;
    std::string type(line.substr(kBegin.size(), line.size() - kBegin.size() - 5));
    std::string endMarker = "-----END " + type + "-----";
    size_t end = data.find("\n" + endMarker, next - 1);
    if (end == std::string_view::npos) continue;
    std::string_view body = data.substr(next, end + 1 > next ? end + 1 - next : 0);
    PemBlock b;
    b.type = type;
    // Headers ("Proc-Type: ...") come first, up to a blank line.
    size_t bodyPos = 0;
    size_t firstNext = 0;
    std::string_view first = lineAt(body, 0, &firstNext);
    if (first.find(':') != std::string_view::npos) {
      b.hasHeaders = true;
      size_t p = 0;
      while (p < body.size()) {
        size_t n = 0;
        std::string_view l = lineAt(body, p, &n);
        p = n;
        if (l.find(':') == std::string_view::npos) break;
      }
      bodyPos = p;
    }
    if (!base64Decode(body.substr(bodyPos), &b.der)) continue;
    size_t after = 0;
    lineAt(data, end + 1, &after);
    data.remove_prefix(after);
    *block = std::move(b);
    return true;
  }
}

// "" when der is one whole X.509 certificate.
std::string parseCertificate(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return "x509: malformed certificate";
  X509_free(cert);
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return "x509: trailing data";
  return "";
}

Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return sysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string rootCertificatesProblem(std::string_view pem) {
  // Usable when any block is a certificate that parses; the rest is ignored.
  std::string_view data = pem;
  PemBlock block;
  while (nextPemBlock(data, &block)) {
    if (block.type == "CERTIFICATE" && !block.hasHeaders && parseCertificate(block.der).empty()) return "";
  }
  // Why not: the first fault met walking the data block by block.
  data = pem;
  while (!data.empty()) {
    if (!nextPemBlock(data, &block)) return "unable to parse bytes as PEM block";
    if (block.type == "CERTIFICATE" && !block.hasHeaders) {
      std::string why = parseCertificate(block.der);
      if (!why.empty()) return "failed to parse certificate: " + why;
    }
  }
  return "no valid certificate authority data seen";
}

net::TlsClientConfig buildTlsClientConfig(const kubeconfig::ClientConfig& config) {
  if ((!config.caData.empty() || !config.caFile.empty()) && config.insecure)
    throw Error("specifying a root certificates file with the insecure flag is not allowed");
  net::TlsClientConfig tls;
  tls.insecureSkipVerify = config.insecure;
  tls.serverName = config.serverName;
  tls.caPem = config.caData;
  if (tls.caPem.empty() && !config.caFile.empty()) {
    auto data = readWholeFile(config.caFile);
    if (!data) throw data.error();
    tls.caPem = std::move(*data);
  }
  if (!tls.caPem.empty()) {
    std::string problem = rootCertificatesProblem(tls.caPem);
    if (!problem.empty()) throw Error("unable to load root certificates: " + problem);
  }
  return tls;
}

}  // namespace brindlow::transport
