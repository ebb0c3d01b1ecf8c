/*
 * Establishes a tunnel through a proxy on a stream that is already connected to it: an HTTP
 * CONNECT exchange for http(s) proxies, or a SOCKS5 handshake with optional username and password.
 * Both functions create a StreamGuard for their whole run. The guard interrupts the stream when
 * the time limit passes or the cancellation fires, and then replaces the stream's error with a
 * timeout or cancel error. Every error begins with "proxyconnect tcp: ". On success the stream
 * carries the client's bytes straight to the target.
 */
#include "platform/transport/proxy_tunnel.h"

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/base/cancellation.h"
#include "platform/http/buffered_reader.h"
#include "platform/http/message_head.h"
#include "platform/net/dial.h"

namespace brindlow::transport {

namespace {

constexpr const char* kPrefix = "proxyconnect tcp: ";
// Limits the status line and the header section of the CONNECT answer, each checked separately.
constexpr size_t kMaxConnectHead = 64 * 1024;

// Interrupts a stream when a time limit passes or a cancellation fires, for
// as long as it lives; a proxy that never answers cannot hold a dial forever.
class StreamGuard {
 public:
  StreamGuard(net::ByteStream& stream, int timeoutMs, Cancellation* cancel)
      : stream_(stream), hook_(cancel, Trip{this}) {
    // With timeoutMs at 0 or below, no timer runs and only the cancellation can interrupt the
    // stream.
    if (timeoutMs > 0) {
      timer_ = std::thread([this, timeoutMs] {
        std::unique_lock lock(mu_);
        // The wait ends early once done_ is set by the destructor. The stream is tripped only when
        // the full time passes first.
        if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return done_; })) {
          lock.unlock();
          trip(true);
        }
      });
    }
  }
  ~StreamGuard() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    }
    if (timer_.joinable()) timer_.join();
  }

  // The failure to report instead of the stream's own: prefix + "i/o
  // timeout" or "operation was canceled" when tripped, else the given one
  // with the prefix.
  Error failure(const std::string& prefix, ErrorCode code, const std::string& text) const {
    // The timeout is checked first, so it is reported when both the timeout and the cancellation
    // fired.
    if (timedOut_) return Error(ErrorCode::Timeout, prefix + "i/o timeout");
    if (cancelled_) return Error(ErrorCode::Canceled, prefix + "operation was canceled");
    return Error(code, prefix + text);
  }

 private:
  struct Trip {
    StreamGuard* guard;
    // This is handed to hook_ with cancel. It marks the guard cancelled and interrupts the stream.
    void operator()() const { guard->trip(false); }
  };

  void trip(bool timeout) {
    (timeout ? timedOut_ : cancelled_) = true;
    stream_.interrupt();
  }

  net::ByteStream& stream_;
  // These flags are set from the timer thread or the cancellation and read by the dialling thread,
  // so they are atomic.
  std::atomic<bool> timedOut_{false};
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread timer_;
  CancelHook<Trip> hook_;
};

Result<void> readFull(net::ByteStream& s, unsigned char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    // Reads may return fewer bytes than asked for, so the loop continues until len bytes have
    // arrived. A read of 0 means EOF and fails with "unexpected EOF".
    auto n = s.read(buf + got, len - got);
    if (!n) return n.error();
    if (*n == 0) return Error(ErrorCode::UnexpectedEnd, "unexpected EOF");
    got += *n;
  }
  return {};
}

// RFC 1928 6: the meaning of a reply code.
std::string socksReplyText(unsigned char code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown code " + std::to_string(code);
  }
}

}  // namespace

Result<void> connectTunnel(net::ByteStream& stream, const std::string& target, const ProxyTarget& proxy,
                           int timeoutMs, Cancellation* cancel) {
  StreamGuard guard(stream, timeoutMs, cancel);
  auto failure = [&](const std::string& text) { return guard.failure(kPrefix, ErrorCode::Failed, text); };
  auto failed = [&](const Error& e) { return guard.failure(kPrefix, e.code(), e.message()); };

  // Example: target "api:6443" sends "CONNECT api:6443 HTTP/1.1", "Host: api:6443", an optional
  // Proxy-Authorization line and a blank line.
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  std::string auth = proxy.basicAuthorization();
  if (!auth.empty()) request += "Proxy-Authorization: " + auth + "\r\n";
  request += "\r\n";
  if (auto w = stream.writeAll(request.data(), request.size()); !w) return failed(w.error());

  http::BufferedReader in(stream, 1024);
  std::string line;
  size_t lineBytes = 0;
  if (auto r = in.readLine(line, kMaxConnectHead, &lineBytes); !r) {
    if (r.code() == ErrorCode::TooLarge) return guard.failure(kPrefix, ErrorCode::TooLarge, "CONNECT answer too large");
    return failed(r.error());  // "EOF", "unexpected EOF" or the stream's failure
  }
  http::StatusLine status;
  if (auto parsed = http::parseStatusLine(line, status); !parsed) return failed(parsed.error());
  http::Header header;
  if (auto r = http::readHeaderSection(in, header, kMaxConnectHead); !r) {
    if (r.code() == ErrorCode::TooLarge) return guard.failure(kPrefix, ErrorCode::TooLarge, "CONNECT answer too large");
    if (r.code() == ErrorCode::UnexpectedEnd) return guard.failure(kPrefix, ErrorCode::UnexpectedEnd, "unexpected EOF");
    return failed(r.error());
  }
  // Any status outside 2xx fails with the proxy's status text, such as "CONNECT failed: 407 Proxy
  // Authentication Required".
  if (status.code < 200 || status.code > 299) return failure("CONNECT failed: " + status.status);
  // Nothing may come before the client's first bytes through the tunnel; what
  // did would be lost with this reader.
  if (!in.buffered().empty()) return failure("unexpected data after the CONNECT answer");
  return {};
}

Result<void> socks5Connect(net::ByteStream& stream, const std::string& target, const ProxyTarget& proxy,
                           int timeoutMs, Cancellation* cancel) {
  StreamGuard guard(stream, timeoutMs, cancel);
  // The context names the proxy host and the target, never the credentials.
  std::string where = "socks connect tcp " + proxy.host + "->" + target + ": ";
  auto failure = [&](const std::string& text) { return guard.failure(kPrefix + where, ErrorCode::Failed, text); };
  auto failed = [&](const Error& e) { return guard.failure(kPrefix + where, e.code(), e.message()); };

  auto hp = net::splitHostPort(target);
  if (!hp) return failure(hp.error().message());
  int port = 0;
  for (char c : hp->port) {
    // Checking before each multiply keeps port bounded. The check after the loop catches the last
    // digit and an empty port. Example: "6443" gives 6443.
    if (c < '0' || c > '9' || port > 65535) return failure("invalid port " + hp->port);
    port = port * 10 + (c - '0');
  }
  if (port > 65535 || hp->port.empty()) return failure("invalid port " + hp->port);
  // RFC 1929 stores each length in one byte, and the username may not be empty.
  if (proxy.hasCredentials && (proxy.username.empty() || proxy.username.size() > 255 || proxy.password.size() > 255))
    return failure("invalid username/password");

  // Greeting: version 5 and the methods on offer (RFC 1928 3).
  std::string hello = proxy.hasCredentials ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto w = stream.writeAll(hello.data(), hello.size()); !w) return failed(w.error());
  unsigned char choice[2];
  if (auto r = readFull(stream, choice, 2); !r) return failed(r.error());
  if (choice[0] != 5) return failure("unexpected protocol version " + std::to_string(choice[0]));
  // Method 2 is accepted only when credentials were offered. Method 0 is accepted either way.
  // Anything else, including 0xff, fails.
  if (choice[1] == 0x02 && proxy.hasCredentials) {
    // RFC 1929 2: version 1, user and password with their lengths.
    std::string auth;
    auth += '\x01';
    auth += static_cast<char>(proxy.username.size());
    auth += proxy.username;
    auth += static_cast<char>(proxy.password.size());
    auth += proxy.password;
    if (auto w = stream.writeAll(auth.data(), auth.size()); !w) return failed(w.error());
    unsigned char status[2];
    if (auto r = readFull(stream, status, 2); !r) return failed(r.error());
    // Success needs sub-negotiation version 1 and status 0.
    if (status[0] != 1 || status[1] != 0) return failure("username/password authentication failed");
  } else if (choice[1] != 0x00) {
    return failure("no acceptable authentication methods");
  }

  // CONNECT request (RFC 1928 4).
  std::string req("\x05\x01\x00", 3);
  unsigned char addr[16];
  // Addresses are sent as IPv4 (type 1) or IPv6 (type 4). Any other host goes as a name (type 3)
  // with a length byte, so the proxy resolves it.
  if (inet_pton(AF_INET, hp->host.c_str(), addr) == 1) {
    req += '\x01';
    req.append(reinterpret_cast<char*>(addr), 4);
  } else if (inet_pton(AF_INET6, hp->host.c_str(), addr) == 1) {
    req += '\x04';
    req.append(reinterpret_cast<char*>(addr), 16);
  } else {
    if (hp->host.empty() || hp->host.size() > 255) return failure("invalid host name");
    req += '\x03';
    req += static_cast<char>(hp->host.size());
    req += hp->host;
  }
  // The port is sent in network byte order. Example: 6443 is sent as 0x19, 0x2B.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  if (auto w = stream.writeAll(req.data(), req.size()); !w) return failed(w.error());

  unsigned char reply[4];
  if (auto r = readFull(stream, reply, 4); !r) return failed(r.error());
  if (reply[0] != 5) return failure("unexpected protocol version " + std::to_string(reply[0]));
  if (reply[1] != 0) return failure(socksReplyText(reply[1]));
  // The reply's bound address and 2-byte port are read and discarded, so the next byte on the
  // stream comes from the target. A name has at most 255 bytes, so 258 bytes is enough.
  size_t boundLen;
  switch (reply[3]) {
    case 1: boundLen = 4; break;
    case 4: boundLen = 16; break;
    case 3: {
      unsigned char n;
      if (auto r = readFull(stream, &n, 1); !r) return failed(r.error());
      boundLen = n;
      break;
    }
    default:
      return failure("unknown address type " + std::to_string(reply[3]));
  }
  unsigned char bound[258];
  if (auto r = readFull(stream, bound, boundLen + 2); !r) return failed(r.error());
  return {};
}

}  // namespace brindlow::transport
