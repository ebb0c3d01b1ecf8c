#include "platform/net/waker.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace brindlow::net {
namespace {

// A connected pair of sockets; nothing is readable until a side writes.
struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

TEST(WaitFd, ReportsReadinessTimeoutAndWake) {
  struct Case {
    const char* name;
    bool withWaker;
    bool dataWaiting;
    bool peerGone;
    bool wokenBefore;
    int64_t deadlineFromNowMs;  // 0: none; negative: already passed
    WaitResult want;
  };
  const Case cases[] = {
      {"ready at once", true, true, false, false, 0, WaitResult::Ready},
      {"woken before the wait", true, true, false, true, 0, WaitResult::Woken},
      {"deadline already passed, data waiting", true, true, false, false, -1, WaitResult::TimedOut},
      {"nothing comes before the deadline", true, false, false, false, 50, WaitResult::TimedOut},
      // Without a waker: the server's idle connections and TLS connections.
      {"no waker, ready at once", false, true, false, false, 0, WaitResult::Ready},
      {"no waker, data before the deadline", false, true, false, false, 30000, WaitResult::Ready},
      {"no waker, the peer hung up", false, false, true, false, 0, WaitResult::Ready},
      {"no waker, nothing comes before the deadline", false, false, false, false, 50, WaitResult::TimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    if (c.dataWaiting) {
      ASSERT_EQ(::write(pair.fds[1], "x", 1), 1);
    }
    if (c.peerGone) {
      ::close(pair.fds[1]);
      pair.fds[1] = -1;
    }
    Waker waker;
    if (c.wokenBefore) waker.wake();
    int64_t deadline = c.deadlineFromNowMs == 0 ? 0 : steadyNowMs() + c.deadlineFromNowMs;
    EXPECT_EQ(waitFd(pair.fds[0], POLLIN, deadline, c.withWaker ? &waker : nullptr), c.want);
  }
}

// The pipe is made only when a wait blocks: a wake from another task must
// still end a wait that is already blocked, however the two interleave.
TEST(WaitFd, WakeFromAnotherTaskEndsABlockedWait) {
  for (int delayMs : {0, 1, 20}) {
    SCOPED_TRACE(delayMs);
    SocketPair pair;
    Waker waker;
    std::thread waking([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      waker.wake();
    });
    EXPECT_EQ(waitFd(pair.fds[0], POLLIN, steadyNowMs() + 30000, &waker), WaitResult::Woken);
    waking.join();
  }
}

}  // namespace
}  // namespace brindlow::net
