#pragma once
// Peers for the HTTP/2 connection tests: the Node upstream (a child process on
// 127.0.0.1:0) and a raw TCP peer that plays scripted bytes, for servers that
// misbehave.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/listener.h"
#include "platform/net/socket.h"
#include "platform/transport/http2_connection.h"
#include "unit/eventually.h"

extern char** environ;

namespace brindlow::transport::testing {

inline std::string testDir() {
  std::string file = __FILE__;
  return file.substr(0, file.rfind('/'));
}

// The Node HTTP/2 upstream. Its standard input is a pipe held here: closing
// it (or this process dying) ends the server.
class NodeServer {
 public:
  explicit NodeServer(std::vector<std::string> extraArgs = {}) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {"node", testDir() + "/http2_test_server.js"};
    for (auto& a : extraArgs) args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    fcntl(stdin_, F_SETFD, FD_CLOEXEC);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start node");
    }
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.rfind("PORT ", 0) != 0) {
      stop();
      throw std::runtime_error("node test server did not start: " + line);
    }
    port_ = std::stoi(line.substr(5));
  }
  ~NodeServer() { stop(); }
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;

  int port() const { return port_; }

 private:
  void stop() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

inline std::unique_ptr<net::ByteStream> dialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  // As the pool's dialer does: no Nagle delay on small frames.
  net::setNoDelayAndKeepAlive(fd, 30, 30, 9);
  return net::makeTcpConn(fd);
}

inline std::shared_ptr<Http2Connection> connectH2(int port, Http2Settings settings = {}) {
  auto conn = Http2Connection::start(dialLoopback(port), settings);
  if (!conn) throw std::runtime_error(std::string("http2 start failed: ") + conn.error().message());
  return std::move(*conn);
}

// Frame building for the raw peer.
enum FrameType : uint8_t { kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoaway = 7 };
constexpr uint8_t kEndStream = 0x1;
constexpr uint8_t kEndHeaders = 0x4;

inline std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  size_t len = payload.size();
  f += static_cast<char>((len >> 16) & 0xff);
  f += static_cast<char>((len >> 8) & 0xff);
  f += static_cast<char>(len & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += static_cast<char>((stream >> 24) & 0x7f);
  f += static_cast<char>((stream >> 16) & 0xff);
  f += static_cast<char>((stream >> 8) & 0xff);
  f += static_cast<char>(stream & 0xff);
  return f + payload;
}

// An HPACK block: ":status" from the static table when it is 200, other
// fields as literals without indexing (short names and values only).
inline std::string hpack(int status, const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  std::string b;
  if (status == 200) {
    b += static_cast<char>(0x88);
  } else {
    b += static_cast<char>(0x08);  // literal, name ":status" by static index 8
    std::string s = std::to_string(status);
    b += static_cast<char>(s.size());
    b += s;
  }
  for (auto& [n, v] : fields) {
    b += static_cast<char>(0x00);
    b += static_cast<char>(n.size());
    b += n;
    b += static_cast<char>(v.size());
    b += v;
  }
  return b;
}

// Reads what the client sends: the preface, then frames.
class ClientFrames {
 public:
  explicit ClientFrames(net::ByteStream& conn) : conn_(conn) {}
  // The stream of the next frame of this type, or 0 when the client went away.
  uint32_t until(uint8_t type) {
    char tmp[16384];
    for (;;) {
      while (buf_.size() >= pos_ + 9) {
        auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(buf_[pos_ + i])); };
        size_t len = (u(0) << 16) | (u(1) << 8) | u(2);
        if (buf_.size() < pos_ + 9 + len) break;
        uint8_t t = static_cast<uint8_t>(u(3));
        uint32_t stream = ((u(5) & 0x7f) << 24) | (u(6) << 16) | (u(7) << 8) | u(8);
        pos_ += 9 + len;
        if (t == type) return stream;
      }
      auto n = conn_.read(tmp, sizeof tmp);
      if (!n || *n == 0) return 0;
      buf_.append(tmp, *n);
    }
  }

 private:
  net::ByteStream& conn_;
  std::string buf_;
  size_t pos_ = 24;  // the client preface
};

inline uint32_t readUntilFrame(net::ByteStream& conn, uint8_t type) { return ClientFrames(conn).until(type); }

inline std::string goawayFrame(uint32_t lastStream, uint32_t code, const std::string& debug) {
  std::string p;
  for (uint32_t v : {lastStream, code})
    for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>((v >> shift) & 0xff);
  return frame(kGoaway, 0, 0, p + debug);
}

inline void drain(net::ByteStream& conn) {
  char tmp[16384];
  for (;;) {
    auto n = conn.read(tmp, sizeof tmp);
    if (!n || *n == 0) break;
  }
}

// A peer's write; a failure shows in what the client under test sees.
inline void send(net::ByteStream& conn, const std::string& bytes) { (void)conn.writeAll(bytes.data(), bytes.size()); }

// A TCP peer on 127.0.0.1:0 that runs script on the first connection.
class RawPeer {
 public:
  explicit RawPeer(std::function<void(net::ServerConn&)> script) {
    auto l = net::listenTcp();
    if (!l) throw std::runtime_error(l.error().message());
    listener_ = std::move(l.value());
    std::string addr = listener_->address();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    thread_ = std::thread([this, script = std::move(script)] {
      auto c = listener_->accept();
      if (!c) return;
      {
        std::lock_guard lock(mu_);
        conn_ = std::move(c.value());
      }
      script(*conn_);
      std::lock_guard lock(mu_);
      conn_->close();
    });
  }
  ~RawPeer() {
    listener_->close();
    {
      std::lock_guard lock(mu_);
      if (conn_) conn_->interrupt();
    }
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<net::Listener> listener_;
  std::mutex mu_;
  std::unique_ptr<net::ServerConn> conn_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace brindlow::transport::testing
