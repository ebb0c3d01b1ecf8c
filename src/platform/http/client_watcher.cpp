#include "platform/http/client_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>
#ifdef __linux__
#include <sys/epoll.h>
#endif

namespace brindlow::http {

namespace {

struct Entry {
  int fd = -1;
  bool tls = false;
  bool narrowed = false;  // TLS: bytes seen, only the end of the stream counts now
  bool done = false;      // fired, or a byte arrived: nothing more to watch
  bool firing = false;
  std::function<void()> onGone;
};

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

}  // namespace

struct ClientWatcher::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Id, Entry> entries;
  Id nextId = 1;
#ifdef __linux__
  int epfd = -1;

  bool arm(int op, int fd, Id id, bool narrowed) {
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT | (narrowed ? 0u : static_cast<uint32_t>(EPOLLIN));
    ev.data.u64 = id;
    return ::epoll_ctl(epfd, op, fd, &ev) == 0;
  }
#else
  int wakeRead = -1;
  int wakeWrite = -1;
  void wake() {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeWrite, &b, 1);
  }
#endif

  // Decides about one readiness report; called with mu held. True when the
  // entry stays armed.
  bool judge(Id id, Entry& e, bool hangup, bool rdhup, std::unique_lock<std::mutex>& lock) {
    Verdict v;
    if (hangup || (e.narrowed && rdhup)) {
      v = Verdict::Gone;
    } else {
      v = peekSocket(e.fd);
      if (v == Verdict::ByteArrived && e.tls && !e.narrowed) {
        e.narrowed = true;
        return true;
      }
    }
    if (v == Verdict::Nothing) return true;
    e.done = true;
    if (v == Verdict::Gone && e.onGone) {
      e.firing = true;
      auto fn = std::move(e.onGone);
      lock.unlock();
      fn();
      lock.lock();
      auto it = entries.find(id);
      if (it != entries.end()) it->second.firing = false;
      cv.notify_all();
    }
    return false;
  }

  void run() {
#ifdef __linux__
    epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(epfd, events, 64, -1);
      if (n < 0) continue;
      std::unique_lock lock(mu);
      for (int i = 0; i < n; ++i) {
        Id id = events[i].data.u64;
        auto it = entries.find(id);
        if (it == entries.end() || it->second.done) continue;
        uint32_t ev = events[i].events;
        bool keep = judge(id, it->second, ev & (EPOLLERR | EPOLLHUP), ev & EPOLLRDHUP, lock);
        it = entries.find(id);
        if (keep && it != entries.end()) arm(EPOLL_CTL_MOD, it->second.fd, id, it->second.narrowed);
      }
    }
#else
    for (;;) {
      std::vector<pollfd> fds{{wakeRead, POLLIN, 0}};
      std::vector<Id> ids{0};
      {
        std::lock_guard lock(mu);
        for (auto& [id, e] : entries) {
          if (e.done) continue;
          fds.push_back({e.fd, static_cast<short>(e.narrowed ? 0 : POLLIN), 0});
          ids.push_back(id);
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        char buf[64];
        [[maybe_unused]] ssize_t r = ::read(wakeRead, buf, sizeof buf);
      }
      std::unique_lock lock(mu);
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto it = entries.find(ids[i]);
        if (it == entries.end() || it->second.done || it->second.fd != fds[i].fd) continue;
        bool hangup = fds[i].revents & (POLLERR | POLLHUP | POLLNVAL);
        judge(ids[i], it->second, hangup, hangup, lock);
      }
    }
#endif
  }
};

ClientWatcher::ClientWatcher() : impl_(std::make_unique<Impl>()) {
#ifdef __linux__
  impl_->epfd = ::epoll_create1(EPOLL_CLOEXEC);
#else
  int p[2];
  if (::pipe(p) == 0) {
    impl_->wakeRead = p[0];
    impl_->wakeWrite = p[1];
    ::fcntl(p[0], F_SETFL, ::fcntl(p[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(p[1], F_SETFL, ::fcntl(p[1], F_GETFL) | O_NONBLOCK);
  }
#endif
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  pthread_create(
      &thread, &attr,
      [](void* self) -> void* {
        static_cast<Impl*>(self)->run();
        return nullptr;
      },
      impl_.get());
  pthread_attr_destroy(&attr);
}

ClientWatcher& ClientWatcher::instance() {
  // Never destroyed: its thread runs until the process ends.
  static ClientWatcher* watcher = new ClientWatcher();
  return *watcher;
}

ClientWatcher::Id ClientWatcher::watch(int fd, bool tls, std::function<void()> onGone) {
  if (fd < 0) return 0;
  std::lock_guard lock(impl_->mu);
  Id id = impl_->nextId++;
  Entry& e = impl_->entries[id];
  e.fd = fd;
  e.tls = tls;
  e.onGone = std::move(onGone);
#ifdef __linux__
  if (!impl_->arm(EPOLL_CTL_ADD, fd, id, false)) {
    impl_->entries.erase(id);
    return 0;
  }
#else
  impl_->wake();
#endif
  return id;
}

void ClientWatcher::unwatch(Id id) {
  if (id == 0) return;
  std::unique_lock lock(impl_->mu);
  auto it = impl_->entries.find(id);
  if (it == impl_->entries.end()) return;
#ifdef __linux__
  ::epoll_ctl(impl_->epfd, EPOLL_CTL_DEL, it->second.fd, nullptr);
#endif
  impl_->cv.wait(lock, [&] {
    auto cur = impl_->entries.find(id);
    return cur == impl_->entries.end() || !cur->second.firing;
  });
  impl_->entries.erase(id);
#ifndef __linux__
  impl_->wake();
#endif
}

}  // namespace brindlow::http
