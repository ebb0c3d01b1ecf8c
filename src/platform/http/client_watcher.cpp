#include "platform/http/client_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>
#ifdef __linux__
#include <sys/epoll.h>
#endif

namespace brindlow::http {

struct WatchEntry {
  int fd = -1;
  bool tls = false;
  bool registered = false;
  std::mutex mu;
  std::condition_variable idle;
  bool armed = false;     // start() to stop(), until it fires or a byte comes
  bool narrowed = false;  // TLS: bytes seen, only the end of the stream counts now
  bool firing = false;
  std::function<void()> onGone;
};

namespace {

enum class Verdict { Gone, ByteArrived, Nothing };

// Looks at the socket without consuming anything.
Verdict peekSocket(int fd) {
  char b;
  ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Verdict::ByteArrived;
  if (n == 0) return Verdict::Gone;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Verdict::Nothing;
  return Verdict::Gone;
}

// The process-wide thread. Entries of finished connections are freed by
// it, between two waits, so an event it already holds never points at a
// freed entry.
class Watcher {
 public:
  static Watcher& instance() {
    static Watcher* watcher = new Watcher();  // lives as long as its thread
    return *watcher;
  }

  bool add(WatchEntry* e) {
#ifdef __linux__
    epoll_event ev{};
    ev.data.ptr = e;
    return ::epoll_ctl(epfd_, EPOLL_CTL_ADD, e->fd, &ev) == 0;
#else
    return true;
#endif
  }

  // Arms (or re-arms) e; called with e->mu held.
  void arm(WatchEntry* e) {
#ifdef __linux__
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT | (e->narrowed ? 0u : static_cast<uint32_t>(EPOLLIN));
    ev.data.ptr = e;
    ::epoll_ctl(epfd_, EPOLL_CTL_MOD, e->fd, &ev);
#else
    std::lock_guard lock(mu_);
    armed_.insert(e);
    wake();
#endif
  }

  // Called with e->mu held.
  void disarm(WatchEntry* e) {
#ifdef __linux__
    epoll_event ev{};
    ev.data.ptr = e;
    ::epoll_ctl(epfd_, EPOLL_CTL_MOD, e->fd, &ev);
#else
    std::lock_guard lock(mu_);
    armed_.erase(e);
#endif
  }

  void release(WatchEntry* e) {
#ifdef __linux__
    if (e->registered) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, e->fd, nullptr);
#endif
    std::lock_guard lock(mu_);
#ifndef __linux__
    armed_.erase(e);
#endif
    released_.push_back(e);
  }

 private:
  Watcher() {
#ifdef __linux__
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
#else
    int p[2];
    if (::pipe(p) == 0) {
      wakeRead_ = p[0];
      wakeWrite_ = p[1];
      ::fcntl(p[0], F_SETFL, ::fcntl(p[0], F_GETFL) | O_NONBLOCK);
      ::fcntl(p[1], F_SETFL, ::fcntl(p[1], F_GETFL) | O_NONBLOCK);
    }
#endif
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 << 10);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    pthread_create(
        &thread, &attr,
        [](void* self) -> void* {
          static_cast<Watcher*>(self)->run();
          return nullptr;
        },
        this);
    pthread_attr_destroy(&attr);
  }

  void freeReleased() {
    std::vector<WatchEntry*> done;
    {
      std::lock_guard lock(mu_);
      done.swap(released_);
    }
    for (WatchEntry* e : done) delete e;
  }

  // One readiness report for an armed entry.
  void judge(WatchEntry* e, bool hangup, bool rdhup) {
    std::unique_lock lock(e->mu);
    if (!e->armed) return;
    Verdict v;
    if (hangup || (e->narrowed && rdhup)) {
      v = Verdict::Gone;
    } else {
      v = peekSocket(e->fd);
      if (v == Verdict::ByteArrived && e->tls && !e->narrowed) {
        e->narrowed = true;
        arm(e);
        return;
      }
    }
    if (v == Verdict::Nothing) {
      arm(e);
      return;
    }
    e->armed = false;
    if (v == Verdict::Gone && e->onGone) {
      e->firing = true;
      auto fn = std::move(e->onGone);
      e->onGone = nullptr;
      lock.unlock();
      fn();
      lock.lock();
      e->firing = false;
      e->idle.notify_all();
    }
  }

  void run() {
#ifdef __linux__
    epoll_event events[64];
    for (;;) {
      freeReleased();
      // The time-out only bounds how long released entries wait.
      int n = ::epoll_wait(epfd_, events, 64, 1000);
      for (int i = 0; i < n; ++i) {
        uint32_t ev = events[i].events;
        judge(static_cast<WatchEntry*>(events[i].data.ptr), ev & (EPOLLERR | EPOLLHUP), ev & EPOLLRDHUP);
      }
    }
#else
    for (;;) {
      freeReleased();
      std::vector<pollfd> fds{{wakeRead_, POLLIN, 0}};
      std::vector<WatchEntry*> entries{nullptr};
      {
        std::lock_guard lock(mu_);
        for (WatchEntry* e : armed_) {
          fds.push_back({e->fd, static_cast<short>(e->narrowed ? 0 : POLLIN), 0});
          entries.push_back(e);
        }
      }
      if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        char buf[64];
        [[maybe_unused]] ssize_t r = ::read(wakeRead_, buf, sizeof buf);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        {
          std::lock_guard lock(mu_);
          if (!armed_.erase(entries[i])) continue;
        }
        bool hangup = fds[i].revents & (POLLERR | POLLHUP | POLLNVAL);
        judge(entries[i], hangup, hangup);
      }
    }
#endif
  }

  std::mutex mu_;
  std::vector<WatchEntry*> released_;
#ifdef __linux__
  int epfd_ = -1;
#else
  void wake() {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeWrite_, &b, 1);
  }
  std::set<WatchEntry*> armed_;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
#endif
};

}  // namespace

ClientWatch::ClientWatch(int fd, bool tls) : entry_(new WatchEntry) {
  entry_->fd = fd;
  entry_->tls = tls;
  if (fd >= 0) entry_->registered = Watcher::instance().add(entry_);
}

ClientWatch::~ClientWatch() {
  stop();
  Watcher::instance().release(entry_);
}

void ClientWatch::start(std::function<void()> onGone) {
  std::lock_guard lock(entry_->mu);
  if (!entry_->registered || entry_->armed) return;
  entry_->armed = true;
  entry_->narrowed = false;
  entry_->onGone = std::move(onGone);
  Watcher::instance().arm(entry_);
}

void ClientWatch::stop() {
  std::unique_lock lock(entry_->mu);
  entry_->idle.wait(lock, [&] { return !entry_->firing; });
  if (entry_->armed) {
    entry_->armed = false;
    Watcher::instance().disarm(entry_);
  }
  entry_->onGone = nullptr;
}

}  // namespace brindlow::http
