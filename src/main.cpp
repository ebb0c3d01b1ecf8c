// Brindlow K8s Proxy: serves the Kubernetes API of the kubeconfig's cluster
// on a loopback port, adding the kubeconfig's credentials on the way.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "platform/apiproxy/api_proxy.h"
#include "platform/base/allocator.h"
#include "platform/base/error.h"
#include "platform/base/file.h"
#include "platform/http/server.h"
#include "platform/kubeconfig/loader.h"
#include "platform/log/log.h"
#include "platform/net/listener.h"
#include "platform/net/tls_listener.h"
#include "version_gen.h"

using brindlow::Error;
using brindlow::Result;

namespace {

// The version report record; both values are fixed at build time.
struct VersionData {
  std::string Version;
  std::string Commit;
};

const VersionData kVersionData{BRINDLOW_VERSION, BRINDLOW_COMMIT};

// A JSON string with <, > and & escaped as the report's encoder does.
std::string jsonString(std::string_view s) {
  std::string out = "\"";
  char buf[8];
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': case '>': case '&':
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
        break;
      default:
        if (c < 0x20) {
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// One line to standard output in one write; 0 or the errno of the failure.
int printStdout(const std::string& line) { return brindlow::writeFully(STDOUT_FILENO, line); }

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Standard descriptors closed at start are opened on the null device so
// writes to them succeed and are lost.
void reopenClosedStdDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (n >= 0 && n != fd) {
        ::dup2(n, fd);
        ::close(n);
      }
    }
  }
}

// A reader gone from standard output or error must end the process by the
// broken-pipe signal, whatever disposition was inherited. Network writes
// never raise it (they use MSG_NOSIGNAL).
void restoreBrokenPipeSignal() {
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

std::string normalizePrefix(std::string prefix) {
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return prefix;
}

// Opens the loopback listener: plain TCP unless both PEM texts are given.
Result<std::unique_ptr<brindlow::net::Listener>> getListener(const std::string& certPem,
                                                             const std::string& keyPem) {
  if (certPem.empty() || keyPem.empty()) return brindlow::net::listenTcp();
  auto keyPair = brindlow::net::parseKeyPair(certPem, keyPem);
  if (!keyPair.ok()) LOG_FATAL(keyPair.error());
  return brindlow::net::listenTls(keyPair.value());
}

// Set before the listener is closed, so the end of serving that the close
// causes is not taken for a failure.
std::atomic<bool> shuttingDown{false};

}  // namespace

int main(int argc, char** argv) {
  reopenClosedStdDescriptors();
  restoreBrokenPipeSignal();

  if (argc > 1 && std::strcmp(argv[1], "version") == 0) {
    std::string report = "{\"gitVersion\":" + jsonString(kVersionData.Version) +
                         ",\"gitCommit\":" + jsonString(kVersionData.Commit) + "}\n";
    if (int err = printStdout(report)) {
      LOG_FATAL("failed to marshal version data", Error("write /dev/stdout: " + brindlow::errnoText(err)));
    }
    return 0;
  }

  const std::string kubeconfigPath = getEnv("KUBECONFIG");
  const std::string contextName = getEnv("KUBECONFIG_CONTEXT");
  const std::string apiPrefix = normalizePrefix(getEnv("API_PREFIX"));
  const std::string proxyCert = getEnv("PROXY_CERT");
  const std::string proxyKey = getEnv("PROXY_KEY");

  // The signal queue: both signals stay blocked in every task (threads
  // inherit the mask) and are taken with sigwait, so one that arrives during
  // start-up waits until serving begins.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGINT, SIG_DFL);  // an inherited "ignore" would drop it
  ::signal(SIGTERM, SIG_DFL);
  brindlow::tuneAllocatorForBursts();

  printStdout("~~ Brindlow K8s Proxy, '" + kVersionData.Version + "' ~~\n");
  printStdout("kubeconfig: " + kubeconfigPath + "\n");
  printStdout("api prefix: " + apiPrefix + "\n");

  brindlow::kubeconfig::ClientOptions options;
  options.kubeconfigPath = kubeconfigPath;
  if (!contextName.empty()) options.contextName = contextName;
  brindlow::kubeconfig::ClientConfig clientConfig;
  try {
    clientConfig = brindlow::kubeconfig::Loader().load(options);
  } catch (const Error& err) {
    LOG_FATAL("failed to initialize kubeconfig", err);
  } catch (const std::bad_alloc&) {
    // Memory that runs out at start-up (under a limit of the process) ends
    // in the fatal line like any failure, not in an abort.
    LOG_FATAL("failed to initialize kubeconfig", Error("out of memory"));
  }

  std::unique_ptr<brindlow::apiproxy::ApiProxyServer> proxyServer;
  try {
    brindlow::apiproxy::ProxyServerOptions proxyOptions;
    proxyOptions.apiPrefix = apiPrefix;
    proxyOptions.config = &clientConfig;
    proxyOptions.upgradeKeepAliveSeconds = 0;
    proxyOptions.appendLocationPath = true;
    proxyServer = brindlow::apiproxy::newProxyServer(proxyOptions);
  } catch (const Error& err) {
    LOG_FATAL("failed to initialize proxy", err);
  } catch (const std::bad_alloc&) {
    LOG_FATAL("failed to initialize proxy", Error("out of memory"));
  }

  auto listener = getListener(proxyCert, proxyKey);
  if (!listener.ok()) LOG_FATAL("failed to get listener", listener.error());

  printStdout("starting to serve on " + listener.value()->address() + "\n");

  // The serving task.
  std::thread([&server = *proxyServer, &l = *listener.value()] {
    Error err = brindlow::http::serve(l, server.handler());
    if (shuttingDown.load()) return;
    LOG_FATAL(err);
  }).detach();

  int signal = 0;
  while (::sigwait(&signals, &signal) != 0) {
  }
  printStdout("shutting down ...\n");
  shuttingDown.store(true);
  listener.value()->close();
  // Open connections and tunnels are not waited for; skip static destructors
  // that other tasks may still be using.
  ::_exit(0);
}
