/*
 * Opens TCP connections for "host:port" addresses. An IP literal with a numeric port skips name
 * lookup. Any other host is resolved by getaddrinfo in a detached thread, which concurrent dials
 * of the same host and port share and which the process-wide Lookups table caps. The resulting
 * addresses are then tried in order, each attempt given a share of the remaining time. The first
 * connection is returned, otherwise the first error. Deadlines are steady-clock milliseconds with
 * 0 meaning none, and cancellation reaches waiting code through CancelHook callbacks and the
 * Waker.
 */
#include "platform/net/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/net/socket.h"
#include "platform/net/waker.h"

namespace brindlow::net {

namespace {

// For example "address foo: missing port in address".
Error addressError(std::string_view address, const char* what) {
  return Error("address " + std::string(address) + ": " + what);
}

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
  std::string text;  // "ip:port"
};

// Anything that is not AF_INET is read as IPv6, which joinHostPort brackets, as in "[::1]:443".
std::string endpointText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return joinHostPort(host, std::to_string(ntohs(in->sin_port)));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return joinHostPort(host, std::to_string(ntohs(in6->sin6_port)));
}

// getaddrinfo has no time-out and no cancellation: it runs in a task of its
// own, which may outlive an abandoned dial and then cleans up after itself.
// Dials of one name share the lookup in flight, and at most kMaxLookups
// lookup tasks exist at once: a resolver that hangs cannot make a task per
// dial pile up.
constexpr int kMaxLookups = 32;

// One resolution's result, shared by every dial waiting on it; the fields are valid only after
// done is set under mu.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  int sysErr = 0;
  std::vector<Endpoint> endpoints;
};

// running counts live lookup threads against kMaxLookups, and inFlight lets a later dial of the
// same name join a running lookup.
struct Lookups {
  std::mutex mu;
  std::condition_variable slotFree;
  std::map<std::string, std::shared_ptr<Lookup>> inFlight;  // by "host\0port"
  int running = 0;
};

Lookups& lookups() {
  static auto* all = new Lookups;  // never destroyed: detached tasks use it
  return *all;
}

// The lookup of host:port in flight, or a new one; the reason when no task
// can be had before the deadline or the cancellation.
Result<std::shared_ptr<Lookup>> startLookup(const std::string& host, const std::string& port, Cancellation* cancel,
                                            int64_t deadlineMs) {
  Lookups& all = lookups();
  // The NUL separator keeps host "a1" with port "2" apart from host "a" with port "12".
  std::string key = host + '\0' + port;
  // Notifying under all.mu means a cancellation cannot slip between the cancelled() check and the
  // wait and be missed.
  CancelHook hook(cancel, [&all] {
    std::lock_guard lock(all.mu);
    all.slotFree.notify_all();
  });
  std::unique_lock lock(all.mu);
  for (;;) {
    // Checked on every pass: a lookup for the same key started while this dial waited is joined
    // without needing a slot.
    if (auto it = all.inFlight.find(key); it != all.inFlight.end()) return it->second;
    if (cancel && cancel->cancelled()) return Error(ErrorCode::Canceled, "operation was canceled", ECANCELED);
    if (all.running < kMaxLookups) break;
    if (deadlineMs > 0) {
      // deadlineMs counts from the steady clock's epoch, so it converts directly into a steady
      // time_point.
      auto until = std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadlineMs));
      // A timeout ends the wait only if still no slot is free; if one freed at the last moment,
      // the loop tries again.
      if (all.slotFree.wait_until(lock, until) == std::cv_status::timeout && all.running >= kMaxLookups)
        return Error(ErrorCode::Timeout, "i/o timeout", ETIMEDOUT);
    } else {
      all.slotFree.wait(lock);
    }
  }
  auto lookup = std::make_shared<Lookup>();
  try {
    // The thread captures its own copies of the strings and a shared owner of the result, so it
    // stays valid after every dial has given up.
    std::thread([lookup, host, port, key] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
      // errno is saved at once because it matters only for EAI_SYSTEM and later calls may change
      // it.
      int sysErr = errno;
      std::vector<Endpoint> endpoints;
      if (rc == 0) {
        for (addrinfo* ai = res; ai; ai = ai->ai_next) {
          if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
          Endpoint e;
          std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
          e.len = ai->ai_addrlen;
          e.family = ai->ai_family;
          e.text = endpointText(ai->ai_addr);
          endpoints.push_back(std::move(e));
        }
        ::freeaddrinfo(res);
      }
      {
        // The result is published before the key leaves inFlight, so no joined dial can miss it.
        std::lock_guard lock(lookup->mu);
        lookup->rc = rc;
        lookup->sysErr = sysErr;
        lookup->endpoints = std::move(endpoints);
        lookup->done = true;
        lookup->cv.notify_all();
      }
      // Removing the key means results are not cached: the next dial of this name starts a fresh
      // lookup.
      Lookups& all = lookups();
      std::lock_guard lock(all.mu);
      all.inFlight.erase(key);
      --all.running;
      all.slotFree.notify_all();
    }).detach();
  } catch (const std::system_error& e) {  // std::thread's only way to report
    return Error(e.what());
  }
  // Counting and registering happen only after the thread has started, still under all.mu, so a
  // failed start leaves no slot taken.
  ++all.running;
  all.inFlight.emplace(key, lookup);
  return lookup;
}

Result<std::vector<Endpoint>> resolve(const std::string& host, const std::string& port, const DialOptions& options,
                                      int64_t deadlineMs) {
  std::string lookupError = "dial tcp: lookup " + host + ": ";
  auto started = startLookup(host, port, options.cancel, deadlineMs);
  if (!started) return Error(started.code(), lookupError + started.error().message(), started.error().sysErrno());
  std::shared_ptr<Lookup> lookup = std::move(*started);

  bool cancelled = false;
  // cancelled belongs to this dial alone; other dials woken by the notify recheck their own
  // predicate and keep waiting.
  CancelHook hook(options.cancel, [lookup, &cancelled] {
    std::lock_guard lock(lookup->mu);
    cancelled = true;
    lookup->cv.notify_all();
  });
  std::unique_lock lock(lookup->mu);
  auto ready = [&] { return lookup->done || cancelled; };
  if (deadlineMs > 0) {
    auto until = std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadlineMs));
    // The predicate form rechecks after spurious wakeups and returns at the deadline whatever the
    // state.
    lookup->cv.wait_until(lock, until, ready);
  } else {
    lookup->cv.wait(lock, ready);
  }
  // done is checked first, so a lookup that finished wins over a cancellation or timeout that
  // arrived at the same moment.
  if (!lookup->done) {
    if (cancelled) return Error(ErrorCode::Canceled, lookupError + "operation was canceled", ECANCELED);
    return Error(ErrorCode::Timeout, lookupError + "i/o timeout", ETIMEDOUT);
  }
  if (lookup->rc != 0) {
    int rc = lookup->rc;
    if (rc == EAI_NONAME
#ifdef EAI_NODATA
        || rc == EAI_NODATA
#endif
    )
      return Error(lookupError + "no such host");
    if (rc == EAI_SYSTEM) return Error(lookupError + errnoText(lookup->sysErr), lookup->sysErr);
    std::string text = ::gai_strerror(rc);
    // The resolver's text gets a lowercase first letter, so "Name or service not known" becomes
    // "name or service not known".
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return Error(lookupError + text);
  }
  if (lookup->endpoints.empty()) return Error(lookupError + "no suitable address found");
  return lookup->endpoints;  // a copy: other dials may share the lookup
}

// An IP literal with a numeric port needs no resolver.
bool literalEndpoint(const std::string& host, const std::string& port, Endpoint& e) {
  // One to five digits keeps stoi in range; "65536" is then rejected, while "0" passes. A host
  // that inet_pton rejects, such as "localhost", goes to the resolver.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  int p = std::stoi(port);
  if (p > 65535) return false;
  // Endpoint's addr starts zeroed, so only family, port and address need setting.
  auto* in = reinterpret_cast<sockaddr_in*>(&e.addr);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&e.addr);
  if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(p));
    e.len = sizeof(sockaddr_in);
    e.family = AF_INET;
  } else if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(p));
    e.len = sizeof(sockaddr_in6);
    e.family = AF_INET6;
  } else {
    return false;
  }
  e.text = endpointText(reinterpret_cast<sockaddr*>(&e.addr));
  return true;
}

// A non-blocking socket closed on exec; *flags: its file status flags
// without O_NONBLOCK, to set once connected.
int newSocket(int family, int* flags) {
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
  // Here the flags are taken as plain O_RDWR, which is the value the descriptor is later set to
  // once connected, making it blocking.
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  *flags = O_RDWR;
#else
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    *flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, *flags | O_NONBLOCK);
  }
#endif
  return fd;
}

// One connection attempt; the connected descriptor or the error.
Result<int> connectOne(const Endpoint& e, int64_t deadlineMs, Waker& waker, const DialOptions& options) {
  std::string prefix = "dial tcp " + e.text + ": ";
  int flags = 0;
  int fd = newSocket(e.family, &flags);
  if (fd < 0) return Error(prefix + "socket: " + errnoText(errno), errno);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&e.addr), e.len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS) {
    int err = errno;
    ::close(fd);
    return Error(prefix + "connect: " + errnoText(err), err);
  }
  if (rc != 0) {
    switch (waitFd(fd, POLLOUT, deadlineMs, &waker)) {
      case WaitResult::Ready:
        break;
      case WaitResult::TimedOut:
        ::close(fd);
        return Error(ErrorCode::Timeout, prefix + "i/o timeout", ETIMEDOUT);
      case WaitResult::Woken:
        ::close(fd);
        return Error(ErrorCode::Canceled, prefix + "operation was canceled", ECANCELED);
      case WaitResult::Failed: {
        int err = errno;
        ::close(fd);
        return Error(prefix + "poll: " + errnoText(err), err);
      }
    }
    // After POLLOUT, SO_ERROR holds the outcome of the pending connect: 0 means connected.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) {
      ::close(fd);
      return Error(prefix + "connect: " + errnoText(soErr), soErr);
    }
  }
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // The descriptor is returned in blocking mode, with the caller's keep-alive settings.
  setNoDelayAndKeepAlive(fd, options.keepAliveIdleSeconds, options.keepAliveIntervalSeconds,
                         options.keepAliveCount);
  return fd;
}

}  // namespace

// "[::1]:80" gives host "::1" and port "80"; "::1:80" fails with too many colons, "[::1]" and
// "host" with a missing port. "host:" succeeds with an empty port.
Result<HostPort> splitHostPort(std::string_view address) {
  HostPort hp;
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return addressError(address, "missing port in address");
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return addressError(address, "missing ']' in address");
    if (close + 1 == address.size()) return addressError(address, "missing port in address");
    if (close + 1 != colon) {
      if (address[close + 1] == ':') return addressError(address, "too many colons in address");
      return addressError(address, "missing port in address");
    }
    hp.host = std::string(address.substr(1, close - 1));
    if (hp.host.find('[') != std::string::npos) return addressError(address, "unexpected '[' in address");
  } else {
    hp.host = std::string(address.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return addressError(address, "too many colons in address");
    if (hp.host.find_first_of("[]") != std::string::npos)
      return addressError(address, hp.host.find('[') != std::string::npos ? "unexpected '[' in address"
                                                                          : "unexpected ']' in address");
  }
  hp.port = std::string(address.substr(colon + 1));
  if (hp.port.find(']') != std::string::npos) return addressError(address, "unexpected ']' in address");
  return hp;
}

// Any colon in the host gets brackets, so "::1" and "80" give "[::1]:80".
std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

// The buffer is sized for an IPv6 address, which also holds an IPv4 one.
bool isIpLiteral(std::string_view host) {
  std::string h(host);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// The address is split first; a split error is reported under "dial tcp <address>: " before any
// cancellation check or lookup.
Result<std::unique_ptr<ByteStream>> dialTcp(std::string_view address, const DialOptions& options) {
  auto hp = splitHostPort(address);
  if (!hp) return Error("dial tcp " + std::string(address) + ": " + hp.error().message());
  // A timeout of 0 or less gives deadline 0, meaning no limit.
  int64_t deadline = options.timeoutMs > 0 ? steadyNowMs() + options.timeoutMs : 0;

  if (options.cancel && options.cancel->cancelled())
    return Error(ErrorCode::Canceled, "dial tcp " + std::string(address) + ": operation was canceled", ECANCELED);
  // A literal fills the single pre-sized endpoint; otherwise the resolved list replaces it.
  std::vector<Endpoint> endpoints(1);
  if (!literalEndpoint(hp->host, hp->port, endpoints[0])) {
    auto resolved = resolve(hp->host, hp->port, options, deadline);
    if (!resolved) return resolved.error();
    endpoints = std::move(*resolved);
  }

  Waker waker;
  CancelHook hook(options.cancel, [&waker] { waker.wake(); });
  std::optional<Error> first;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    // Each address gets its share of the time left, so one that never
    // answers does not use up the whole budget.
    int64_t attemptDeadline = deadline;
    if (deadline > 0) {
      int64_t left = deadline - steadyNowMs();
      // With 10000 ms left and 3 addresses to go, each gets 3333 ms; with 3000 ms left and 2 to
      // go, 1500 is below 2000, so 2000 is used. A spent budget still gets 1 ms.
      int64_t share = left / static_cast<int64_t>(endpoints.size() - i);
      if (share < 2000) share = std::min<int64_t>(left, 2000);
      attemptDeadline = steadyNowMs() + std::max<int64_t>(share, 1);
    }
    // Checked before each attempt, so a cancellation that came during a failed attempt stops the
    // next one from starting.
    if (waker.woken()) {
      if (!first) first = Error(ErrorCode::Canceled, "dial tcp " + endpoints[i].text + ": operation was canceled", ECANCELED);
      break;
    }
    auto fd = connectOne(endpoints[i], attemptDeadline, waker, options);
    if (fd) return std::unique_ptr<ByteStream>(makeTcpConn(*fd, endpoints[i].text));
    if (!first) first = fd.error();
    // A cancelled attempt ends the loop; other errors move on to the next address while time
    // remains.
    if (fd.code() == ErrorCode::Canceled) break;
    if (deadline > 0 && steadyNowMs() >= deadline) break;
  }
  // endpoints is never empty here, since resolve fails on an empty list and a literal gives one,
  // so every path through the loop has set first.
  return *first;
}

}  // namespace brindlow::net
