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
#include <sys/eventfd.h>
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
  // Linux: the peer's end of the stream (or a reset) was reported; the
  // socket stays that way, so the report is kept for the next request.
  bool ended = false;
  bool hungUp = false;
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

#ifdef __linux__
  // Linux: each connection is registered once, for the end of the peer's
  // stream and resets only (edge-triggered), so requests arm and disarm
  // their watch without a system call and arriving bytes never wake the
  // watcher. Bytes that came before the end are still looked at then.
  bool add(WatchEntry* e) {
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.ptr = e;
    return ::epoll_ctl(epfd_, EPOLL_CTL_ADD, e->fd, &ev) == 0;
  }

  // Called with e->mu held, armed: an end already reported is judged in the
  // watcher's thread, where onGone must run.
  void arm(WatchEntry* e) {
    if (!e->ended) return;
    std::lock_guard lock(mu_);
    pending_.push_back(e);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }

  // Called with e->mu held.
  void disarm(WatchEntry*) {}

  void release(WatchEntry* e) {
    if (e->registered) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, e->fd, nullptr);
    std::lock_guard lock(mu_);
    std::erase(pending_, e);
    released_.push_back(e);
  }
#else
  bool add(WatchEntry*) { return true; }

  // Arms (or re-arms) e; called with e->mu held.
  void arm(WatchEntry* e) {
    std::lock_guard lock(mu_);
    armed_.insert(e);
    wake();
  }

  // Called with e->mu held.
  void disarm(WatchEntry* e) {
    std::lock_guard lock(mu_);
    armed_.erase(e);
  }

  void release(WatchEntry* e) {
    std::lock_guard lock(mu_);
    armed_.erase(e);
    released_.push_back(e);
  }
#endif

 private:
  Watcher() {
#ifdef __linux__
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev);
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

  // Runs onGone of an entry whose client is gone; called with e->mu held
  // through lock, armed.
  void fire(WatchEntry* e, std::unique_lock<std::mutex>& lock) {
    e->armed = false;
    if (!e->onGone) return;
    e->firing = true;
    auto fn = std::move(e->onGone);
    e->onGone = nullptr;
    lock.unlock();
    fn();
    lock.lock();
    e->firing = false;
    e->idle.notify_all();
  }

#ifdef __linux__
  // An armed entry whose peer has ended its stream: a reset, or TLS (a byte
  // may be the close alert), is gone; a plain stream with bytes before its
  // end holds a pipelined request, which ends the watch quietly.
  void judgeEnded(WatchEntry* e) {
    std::unique_lock lock(e->mu);
    if (!e->armed || !e->ended) return;
    Verdict v = e->hungUp || e->tls ? Verdict::Gone : peekSocket(e->fd);
    if (v == Verdict::Nothing) return;
    if (v == Verdict::ByteArrived) {
      e->armed = false;
      return;
    }
    fire(e, lock);
  }

  void report(WatchEntry* e, bool hangup) {
    {
      std::lock_guard lock(e->mu);
      e->ended = true;
      e->hungUp = e->hungUp || hangup;
    }
    judgeEnded(e);
  }
#else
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
    if (v == Verdict::Gone) {
      fire(e, lock);
    } else {
      e->armed = false;
    }
  }
#endif

  void run() {
#ifdef __linux__
    epoll_event events[64];
    for (;;) {
      freeReleased();
      // The time-out only bounds how long released entries wait.
      int n = ::epoll_wait(epfd_, events, 64, 1000);
      bool woken = false;
      for (int i = 0; i < n; ++i) {
        auto* e = static_cast<WatchEntry*>(events[i].data.ptr);
        if (e) report(e, events[i].events & (EPOLLERR | EPOLLHUP));
        else woken = true;
      }
      // Entries armed after their end was reported.
      std::vector<WatchEntry*> pending;
      {
        std::lock_guard lock(mu_);
        if (woken) {
          uint64_t count;
          [[maybe_unused]] ssize_t r = ::read(wakeFd_, &count, sizeof count);
        }
        pending.swap(pending_);
      }
      for (WatchEntry* e : pending) judgeEnded(e);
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
  int wakeFd_ = -1;                    // eventfd: entries were added to pending_
  std::vector<WatchEntry*> pending_;  // armed after their end was reported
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
  {
    // Under the lock: the watcher may look at the entry as soon as it is added.
    std::lock_guard lock(entry_->mu);
    entry_->fd = fd;
    entry_->tls = tls;
  }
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
