#pragma once
// Connected stream pairs for tunnel tests: our end as a plain TCP stream
// (over a socket pair), the test's end as a raw descriptor.

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/net/socket.h"

namespace brindlow::apiproxy::testing {

struct StreamPair {
  std::unique_ptr<net::ByteStream> ours;
  int theirs = -1;

  StreamPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      ours = net::makeTcpConn(fds[0], "pair:0");
      theirs = fds[1];
    }
  }
  ~StreamPair() {
    if (theirs >= 0) ::close(theirs);
  }

  void send(const std::string& s) const { (void)::send(theirs, s.data(), s.size(), MSG_NOSIGNAL); }
  // Up to n bytes, "" at the end of the stream.
  std::string recv(size_t n = 65536) const {
    std::string buf(n, '\0');
    ssize_t got = ::recv(theirs, buf.data(), n, 0);
    buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return buf;
  }
  std::string recvExactly(size_t n) const {
    std::string out;
    while (out.size() < n) {
      std::string more = recv(n - out.size());
      if (more.empty()) break;
      out += more;
    }
    return out;
  }
};

}  // namespace brindlow::apiproxy::testing
