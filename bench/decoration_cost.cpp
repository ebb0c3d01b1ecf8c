// Benchmark-only program: what the decorations of a chain cost per request
// (token, token file, basic, impersonation) over the bare chain, and what a
// handshake's client-certificate answer costs (parsed pair, file-backed pair
// through the rotation step), with the read system calls made meanwhile: 0
// while the caches are fresh.
//
// Usage: decoration_cost CA_PEM CLIENT_CERT_FILE CLIENT_KEY_FILE TOKEN_FILE

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <vector>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/transport/chain.h"

namespace {

using namespace brindlow;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 200000;

std::string slurp(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

long syscr() {
  std::ifstream in("/proc/self/io");
  std::string key;
  long value = 0;
  while (in >> key >> value)
    if (key == "syscr:") return value;
  return -1;
}

// Read system calls so far, less those of looking at the count itself.
long readCalls() {
  static const long own = [] {
    long a = syscr();
    return syscr() - a;
  }();
  static long looks = 0;
  return syscr() - own * ++looks;
}

transport::OutboundRequest typicalRequest() {
  transport::OutboundRequest r;
  r.method = "GET";
  r.scheme = "https";
  r.host = "127.0.0.1:6443";
  r.path = "/api/v1/namespaces/default/pods";
  r.rawQuery = "limit=500";
  r.hostHeader = r.host;
  for (auto [n, v] : {std::pair{"Accept", "application/json;as=Table;v=v1;g=meta.k8s.io,application/json"},
                      std::pair{"User-Agent", "kubectl/v1.31.0 (linux/amd64) kubernetes/abcdef0"},
                      std::pair{"Accept-Encoding", "gzip"},
                      std::pair{"Kubectl-Command", "kubectl get"},
                      std::pair{"Kubectl-Session", "0a1b2c3d-4e5f-6789-abcd-ef0123456789"},
                      std::pair{"X-Forwarded-For", "127.0.0.1"}})
    r.header.add(n, v);
  return r;
}

// Nanoseconds per round trip through the chain.
double perRequest(transport::RoundTripper& rt, const transport::OutboundRequest& request) {
  for (int i = 0; i < 1000; ++i) (void)rt.roundTrip(request);
  auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    auto r = rt.roundTrip(request);
    if (!r) {
      std::fprintf(stderr, "round trip failed: %s\n", r.error().message());
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
}

double perAnswer(const net::ClientCertSource& source) {
  for (int i = 0; i < 1000; ++i) (void)source();
  auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    auto r = source();
    if (!r || !*r) {
      std::fprintf(stderr, "no certificate: %s\n", r ? "none" : r.error().message());
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s CA_PEM CLIENT_CERT_FILE CLIENT_KEY_FILE TOKEN_FILE\n", argv[0]);
    return 2;
  }
  const std::string ca = slurp(argv[1]);
  auto request = typicalRequest();

  struct Row {
    const char* name;
    kubeconfig::ClientConfig config;
  };
  std::vector<Row> rows;
  rows.push_back({"bare chain (baseline)", {}});
  {
    kubeconfig::ClientConfig c;
    c.bearerToken = "eyJhbGciOiJSUzI1NiIsImtpZCI6IjEifQ.eyJzdWIiOiJzeXN0ZW06c2VydmljZWFjY291bnQifQ.c2lnbmF0dXJl";
    rows.push_back({"token", c});
  }
  {
    kubeconfig::ClientConfig c;
    c.bearerTokenFile = argv[4];
    rows.push_back({"token file", c});
  }
  {
    kubeconfig::ClientConfig c;
    c.username = "admin";
    c.password = "secret";
    rows.push_back({"basic", c});
  }
  {
    kubeconfig::ClientConfig c;
    c.bearerToken = "t0k3n";
    c.impersonate.userName = "jane";
    c.impersonate.groups = {"devs", "ops"};
    c.impersonate.extra = {{"reason", {"audit"}}};
    rows.push_back({"token + impersonation", c});
  }

  std::printf("%-28s %12s %14s %10s\n", "decorations", "ns/request", "over baseline", "read calls");
  double baseline = 0;
  for (auto& row : rows) {
    auto chain = transport::buildChain(row.config, transport::ChainKind::Upgrade, std::nullopt);
    (void)chain.roundTripper->roundTrip(request);  // the token file's first read
    long before = readCalls();
    double ns = perRequest(*chain.roundTripper, request);
    long reads = readCalls() - before;
    if (baseline == 0) baseline = ns;
    std::printf("%-28s %12.0f %14.0f %10ld\n", row.name, ns, ns - baseline, reads);
  }

  std::printf("\n%-28s %12s %14s %10s\n", "client certificate", "ns/answer", "", "read calls");
  kubeconfig::ClientConfig inlined;
  inlined.caData = ca;
  inlined.certData = slurp(argv[2]);
  inlined.keyData = slurp(argv[3]);
  kubeconfig::ClientConfig files;
  files.caData = ca;
  files.certFile = argv[2];
  files.keyFile = argv[3];
  for (auto [name, config, kind] :
       {std::tuple{"parsed once", inlined, transport::ChainKind::Ordinary},
        std::tuple{"file-backed, rotation step", files, transport::ChainKind::Ordinary},
        std::tuple{"file-backed, upgrade chain", files, transport::ChainKind::Upgrade}}) {
    auto chain = transport::buildChain(config, kind, std::nullopt);
    (void)chain.tls->clientCert();
    long before = readCalls();
    double ns = perAnswer(chain.tls->clientCert);  // well within the cache's second
    std::printf("%-28s %12.0f %14s %10ld\n", name, ns, "", readCalls() - before);
  }
  std::printf("\n(a file-backed pair older than one second is read again once: a read call or two per second)\n");
  return 0;
}
