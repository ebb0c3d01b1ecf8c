/*
 * Runs the HTTP server's accept loop. serve takes connections from the listener and hands each one
 * to a detached thread, which runs serveConnection with the one shared handler. Accept failures
 * that isTemporaryAcceptError calls temporary wait with a doubling sleep, logged through
 * formatRetryDelay. Any other failure closes the listener and ends serve with that error. Each
 * connection reaches its thread in a heap ConnectionStart: startConnectionTask owns it until
 * pthread_create succeeds, and connectionTask owns it after that.
 */
#include "platform/http/server.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/base/task_stack.h"
#include "platform/http/connection.h"
#include "platform/log/log.h"

namespace brindlow::http {

namespace {

// Connection tasks block in reads and writes and need little stack.
constexpr size_t kConnectionStack = taskStack(512 << 10, 4 << 20);

// The retry waits run 5, 10, 20, and so on up to 640 ms; the next doubling, 1280, is capped to
// 1000 ms and stays there until an accept succeeds.
constexpr auto kFirstRetryDelay = std::chrono::milliseconds(5);
constexpr auto kMaxRetryDelay = std::chrono::milliseconds(1000);

struct ConnectionStart {
  std::unique_ptr<net::ServerConn> conn;
  Handler* handler;
};

void* connectionTask(void* arg) {
  // Takes ownership back from the thread argument, so the record and any connection left in it are
  // freed however serveConnection ends.
  std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(arg));
  try {
    serveConnection(std::move(start->conn), *start->handler);
  } catch (...) {
    // Only the server's own failures get here (say, memory); the
    // connection is gone with them, the process carries on.
  }
  return nullptr;
}

bool startConnectionTask(std::unique_ptr<net::ServerConn> conn, Handler& handler) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConnectionStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // On the heap because the detached thread outlives this call. If pthread_create fails, deleting
  // it here also destroys the connection it holds.
  auto* start = new ConnectionStart{std::move(conn), &handler};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, connectionTask, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return false;
  }
  return true;
}

}  // namespace

bool isTemporaryAcceptError(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
    case ECONNABORTED:
    case ECONNRESET:
      return true;
    default:
      return false;
  }
}

std::string formatRetryDelay(std::chrono::milliseconds delay) {
  // Whole seconds print as seconds: 1000 ms reads "1s" and 640 ms reads "640ms".
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

Error serve(net::Listener& listener, Handler& handler) {
  std::chrono::milliseconds delay{0};
  for (;;) {
    auto accepted = listener.accept();
    if (!accepted.ok()) {
      const Error& err = accepted.error();
      if (isTemporaryAcceptError(err.sysErrno())) {
        // A zero delay means the last accept succeeded, so the waits start again at 5 ms after any
        // accepted connection.
        delay = delay.count() == 0 ? kFirstRetryDelay : std::min(delay * 2, kMaxRetryDelay);
        log::plain("http: Accept error: " + std::string(err.what()) + "; retrying in " + formatRetryDelay(delay));
        std::this_thread::sleep_for(delay);
        continue;
      }
      listener.close();
      return err;
    }
    delay = std::chrono::milliseconds(0);
    // Without a task the connection cannot be served; dropping it closes it.
    startConnectionTask(std::move(accepted.value()), handler);
  }
}

}  // namespace brindlow::http
