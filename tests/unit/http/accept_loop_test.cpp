// The accept loop against a listener that fails on cue.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <deque>

#include "platform/http/server.h"
#include "platform/net/socket.h"

namespace brindlow::http {
namespace {

// accept pops the next errno from the script. A nonzero value returns an Error carrying it; 0
// returns a connection whose peer is already closed. The script must last until the loop stops,
// which the EBADF at the end ensures.
class ScriptedListener : public net::Listener {
 public:
  // errno values to fail with; 0 hands out a connection.
  explicit ScriptedListener(std::deque<int> script) : script_(std::move(script)) {}

  Result<std::unique_ptr<net::ServerConn>> accept() override {
    int err = script_.front();
    script_.pop_front();
    if (err != 0) return Error("accept tcp 127.0.0.1:1: " + errnoText(err), err);
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    ::close(fds[1]);  // the connection ends at once
    return net::makeTcpConn(fds[0]);
  }
  std::string address() const override { return "127.0.0.1:1"; }
  void close() override { ++closes; }

  // This counts calls to close, so the test can check that serve closes the listener exactly once.
  int closes = 0;

 private:
  std::deque<int> script_;
};

// serve requires a Handler, and this one does nothing.
class NoHandler : public Handler {
  void serve(ResponseWriter&, Request&) override {}
};

TEST(AcceptLoop, TemporaryFailuresAreRetriedWithGrowingDelays) {
  // Trace: EMFILE, ENFILE and EINTR are temporary and wait 5, 10 and 20 ms. The 0 hands out a
  // connection and resets the delay. EAGAIN and ECONNABORTED then wait 5 and 10 ms. EBADF is not
  // temporary, so serve returns it.
  ScriptedListener listener({EMFILE, ENFILE, EINTR, 0, EAGAIN, ECONNABORTED, EBADF});
  NoHandler handler;
  ::testing::internal::CaptureStderr();
  Error err = serve(listener, handler);
  std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(err.sysErrno(), EBADF);
  EXPECT_EQ(std::string(err.what()), "accept tcp 127.0.0.1:1: bad file descriptor");
  EXPECT_EQ(listener.closes, 1) << "serving closes the listener when it ends";

  std::vector<std::string> messages;
  // Each stderr line starts with a 20-character timestamp, which is cut off before comparing.
  for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = log.substr(start, end - start);
    ASSERT_GT(line.size(), 20u) << line;
    messages.push_back(line.substr(20));  // after "YYYY/MM/DD HH:MM:SS "
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "http: Accept error: accept tcp 127.0.0.1:1: too many open files; retrying in 5ms",
                          "http: Accept error: accept tcp 127.0.0.1:1: too many open files in system; retrying in 10ms",
                          "http: Accept error: accept tcp 127.0.0.1:1: interrupted system call; retrying in 20ms",
                          // A success starts the delays afresh.
                          "http: Accept error: accept tcp 127.0.0.1:1: resource temporarily unavailable; retrying in 5ms",
                          "http: Accept error: accept tcp 127.0.0.1:1: software caused connection abort; retrying in 10ms",
                      }));
}

// Whole seconds print as "1s", and shorter delays print in milliseconds. ETIMEDOUT counts as
// temporary, while EBADF and EINVAL end the loop.
TEST(AcceptLoop, DelayTexts) {
  using std::chrono::milliseconds;
  EXPECT_EQ(formatRetryDelay(milliseconds(5)), "5ms");
  EXPECT_EQ(formatRetryDelay(milliseconds(640)), "640ms");
  EXPECT_EQ(formatRetryDelay(milliseconds(1000)), "1s");
  EXPECT_TRUE(isTemporaryAcceptError(ETIMEDOUT));
  EXPECT_FALSE(isTemporaryAcceptError(EBADF));
  EXPECT_FALSE(isTemporaryAcceptError(EINVAL));
}

}  // namespace
}  // namespace brindlow::http
