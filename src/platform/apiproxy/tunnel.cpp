#include "platform/apiproxy/tunnel.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/task_stack.h"
#include "platform/log/log.h"

namespace brindlow::apiproxy {

namespace {

constexpr size_t kCopyBuffer = 32 * 1024;

// Copy tasks only block in reads and writes; their buffer is on the heap.
constexpr size_t kCopyStack = taskStack(128 << 10, 2 << 20);

struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
  // Set before the handler cuts the connections off: a failure seen after
  // it is the tunnel's own closing, whatever the stream reported.
  std::atomic<bool> closing{false};
};

struct CopyTask {
  net::ByteStream* from;
  net::ByteStream* to;
  const char* failureLine;
  Shared* shared;
};

void copy(const CopyTask& t) {
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  std::optional<Error> failure;
  for (;;) {
    auto n = t.from->read(buf.get(), kCopyBuffer);
    if (!n) {
      failure = n.error();
      break;
    }
    if (*n == 0) break;
    if (auto written = t.to->writeAll(buf.get(), *n); !written) {
      failure = written.error();
      break;
    }
  }
  if (failure && !t.shared->closing.load() && !failure->is(ErrorCode::Closed)) {
    LOG_ERROR(t.failureLine, failure->message());
  }
}

void* copyTask(void* arg) {
  auto* t = static_cast<CopyTask*>(arg);
  copy(*t);
  {
    std::lock_guard lock(t->shared->mu);
    ++t->shared->ended;
  }
  t->shared->cv.notify_all();
  return nullptr;
}

bool startTask(pthread_t* thread, CopyTask* task) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kCopyStack);
  int rc = pthread_create(thread, &attr, copyTask, task);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

}  // namespace

void runTunnel(net::ByteStream& client, net::ByteStream& server) {
  Shared shared;
  CopyTask up{&client, &server, "Error proxying data from client to backend: ", &shared};
  CopyTask down{&server, &client, "Error proxying data from backend to client: ", &shared};
  pthread_t threads[2];
  int started = 0;
  if (startTask(&threads[0], &up)) ++started;
  if (started == 1 && startTask(&threads[1], &down)) ++started;
  if (started == 2) {
    std::unique_lock lock(shared.mu);
    shared.cv.wait(lock, [&] { return shared.ended > 0; });
  }
  // Either direction ending ends the tunnel: no half-close is passed on.
  // Shutting the sockets down wakes the other task at once; the descriptors
  // are released only after both tasks have left their calls on them.
  shared.closing.store(true);
  client.interrupt();
  server.interrupt();
  for (int i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
  client.close();
  server.close();
}

}  // namespace brindlow::apiproxy
