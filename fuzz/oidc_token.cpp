// The oidc refresh: the identity provider's token answer (JSON or form,
// success or error status) through the real client, served by a loopback
// peer in this process, and the id token's claims read for its expiry.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/auth/jwt.h"
#include "platform/auth/oauth2_refresh.h"

using namespace brindlow;

namespace {

// Answers every request on every connection with the current answer; the
// connection stays open for the next exchange.
class Peer {
 public:
  Peer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    port_ = ntohs(addr.sin_port);
    std::thread([this] { acceptLoop(); }).detach();
  }
  int port() const { return port_; }
  void setAnswer(std::string answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::thread([this, fd] { serve(fd); }).detach();
    }
  }
  void serve(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return (void)::close(fd);
        in.append(buf, static_cast<size_t>(n));
      }
      size_t length = 0;
      size_t at = in.find("Content-Length: ");
      if (at != std::string::npos && at < end) length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
      while (in.size() < end + 4 + length) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return (void)::close(fd);
        in.append(buf, static_cast<size_t>(n));
      }
      in.erase(0, end + 4 + length);
      std::string answer;
      {
        std::lock_guard lock(mu_);
        answer = answer_;
      }
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size()))
        return (void)::close(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string answer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Peer* peer = new Peer();
  static auth::IdpClient* client = new auth::IdpClient("");
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)auth::idTokenExpiry(input);
  (void)auth::decodeBase64UrlRaw(input);
  if (size == 0) return 0;

  // The first byte picks the status and the media type; the rest is the body.
  static const char* const kTypes[] = {"application/json", "application/json; charset=utf-8",
                                       "application/x-www-form-urlencoded", "text/plain"};
  int status = data[0] & 1 ? 400 : 200;
  std::string body(input.substr(1));
  peer->setAnswer("HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Bad Request") +
                  "\r\nContent-Type: " + kTypes[(data[0] >> 1) & 3] +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  auth::RefreshGrant grant{"client", "secret", "refresh"};
  auto answer = auth::refreshToken(*client, "http://127.0.0.1:" + std::to_string(peer->port()) + "/token", grant,
                                   nullptr);
  if (answer && answer->idToken) (void)auth::idTokenExpiry(*answer->idToken);
  return 0;
}
