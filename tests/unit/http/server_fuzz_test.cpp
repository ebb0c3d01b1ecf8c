// Random and mutated request heads: the server must answer or close every
// connection, keep accepting, and leave no descriptor behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <random>

#include "platform/base/quote.h"

#include "unit/http/server_harness.h"
#include "unit/results.h"

namespace brindlow::http {
namespace {

using testing::RawConn;
using testing::TestServer;

size_t openDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

const char* const kTemplates[] = {
    "GET /path?q=1 HTTP/1.1\r\nHost: example\r\nAccept: */*\r\n\r\n",
    "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
    "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nT: v\r\n\r\n",
    "PUT /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
    "GET http://a:80/x HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.0\r\n\r\n",
    "OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nxy",
    "HEAD / HTTP/1.1\r\nHost: h\r\nPragma: no-cache\r\n\r\n",
    "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
};

// Bytes that tend to matter to a parser.
const char kSpecial[] = {'\r', '\n', ' ', ':', '\t', '\0', '%', '?', '/', '*', ';', '0', 'f', '\x7f', '\xff'};

std::string mutate(std::mt19937& rng, std::string s) {
  int edits = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < edits && !s.empty(); ++i) {
    size_t at = rng() % s.size();
    switch (rng() % 6) {
      case 0: s[at] = kSpecial[rng() % sizeof kSpecial]; break;
      case 1: s.insert(at, 1, kSpecial[rng() % sizeof kSpecial]); break;
      case 2: s.erase(at, 1 + rng() % 8); break;
      case 3: s[at] = static_cast<char>(rng()); break;
      case 4: s.insert(at, s.substr(at, rng() % 64)); break;
      case 5: s.resize(at); break;
    }
  }
  return s;
}

std::string randomBytes(std::mt19937& rng) {
  std::string s(rng() % 300, '\0');
  for (char& c : s) c = rng() % 4 == 0 ? kSpecial[rng() % sizeof kSpecial] : static_cast<char>(32 + rng() % 95);
  return s;
}

TEST(ServerFuzz, MutatedHeadsNeverHurtTheServer) {
  TestServer server([](ResponseWriter& w, Request& r) {
    char buf[1024];
    size_t total = 0;
    for (ssize_t n; (n = countOf(r.body->read(buf, sizeof buf))) > 0;) total += static_cast<size_t>(n);
    if (total % 2) w.flush();
    std::string text = r.method + " " + r.path + " " + std::to_string(total);
    (void)w.write(text.data(), text.size());
  });
  {
    // The first request starts the process-wide client watcher and its descriptor.
    RawConn warm(server.port());
    warm.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    warm.readResponse();
  }
  size_t before = openDescriptors();
  std::mt19937 rng(20240611);
  const int kCases = 2000;
  for (int i = 0; i < kCases; ++i) {
    std::string input = i % 5 == 0 ? randomBytes(rng) : mutate(rng, kTemplates[rng() % std::size(kTemplates)]);
    RawConn conn(server.port());
    conn.send(input);
    conn.shutdownWrite();
    // Every connection must come to an end: an answer and a close, or a close.
    while (conn.readMore()) {
    }
    ASSERT_TRUE(conn.ended()) << quote(input);
  }
  RawConn good(server.port());
  good.send("GET /alive HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(good.readResponse().substr(0, 15), "HTTP/1.1 200 OK");
  good.close();

  // Connection tasks close their sockets after at most a short linger.
  size_t after = openDescriptors();
  for (int i = 0; i < 200 && after > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = openDescriptors();
  }
  EXPECT_LE(after, before);
}

}  // namespace
}  // namespace brindlow::http
