// The certificate-file cache, the connection tracker and certificate
// rotation with its controller.

#include "platform/transport/cert_rotation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/net/dial.h"
#include "platform/net/tls_client.h"
#include "unit/blocked_task.h"
#include "unit/transport/peers.h"

namespace brindlow::transport {
namespace {

using testpeers::errorText;
using testpeers::KeyCert;
using testpeers::makeCert;
using testpeers::PeerConn;
using testpeers::TestPki;
using testpeers::TestServer;
using Clock = std::chrono::steady_clock;

// Cert and key files live in a fresh directory made by mkdtemp. The destructor removes both files,
// then the directory.
class PairFiles {
 public:
  PairFiles() {
    char dir[] = "/tmp/brindlow-pair-XXXXXX";
    dir_ = mkdtemp(dir);
    cert_ = dir_ + "/client.crt";
    key_ = dir_ + "/client.key";
  }
  ~PairFiles() {
    std::remove(cert_.c_str());
    std::remove(key_.c_str());
    ::rmdir(dir_.c_str());
  }
  // Each ofstream is a temporary, so it is flushed and closed at the end of its statement. Both
  // files are complete before the next line loads them.
  void write(const KeyCert& kc) {
    std::ofstream(cert_, std::ios::trunc) << kc.certPem;
    std::ofstream(key_, std::ios::trunc) << kc.keyPem;
  }
  // Replaces only the certificate and leaves the key as it is.
  void writeCert(const std::string& text) { std::ofstream(cert_, std::ios::trunc) << text; }
  void removeKey() { std::remove(key_.c_str()); }
  const std::string& cert() const { return cert_; }
  const std::string& key() const { return key_; }

 private:
  std::string dir_, cert_, key_;
};

// The time starts at 1,000,000 ms. The closure from fn reads ms on every call, so adding to ms
// moves the cache's clock. The closure captures this, so the FakeClock must outlive the cache.
struct FakeClock {
  std::atomic<int64_t> ms{1000000};
  CertFileCache::Clock fn() {
    return [this] { return Clock::time_point(std::chrono::milliseconds(ms.load())); };
  }
};

// The pair loaded at construction is served while it is at most 1000 ms old. With a load at
// 1,000,000 ms, the same pair is still served at 1,001,000 ms, and 1,001,001 ms triggers a second
// load.
TEST(CertFileCache, ServesTheLastLoadForOneSecond) {
  TestPki pki;
  KeyCert one = makeCert("one", "", &pki.ca, false);
  KeyCert two = makeCert("two", "", &pki.ca, false);
  PairFiles files;
  files.write(one);
  FakeClock clock;
  CertFileCache cache(files.cert(), files.key(), clock.fn());
  EXPECT_EQ(cache.loads(), 1);  // once at construction
  auto got = cache.get();
  ASSERT_TRUE(got.ok()) << errorText(got);
  EXPECT_EQ((*got)->chainPem, one.certPem);
  files.write(two);
  clock.ms += 1000;  // one second old: still fresh
  EXPECT_EQ((*cache.get())->chainPem, one.certPem);
  EXPECT_EQ(cache.loads(), 1);
  clock.ms += 1;
  EXPECT_EQ((*cache.get())->chainPem, two.certPem);
  EXPECT_EQ(cache.loads(), 2);

  // A half-written pair: the error is cached like a pair.
  files.writeCert("-----BEGIN CERTIFICATE-----\nMIIB");
  // The half-written certificate is read after the window lapses, and its parse error is kept as
  // the cached result.
  clock.ms += 1001;
  EXPECT_EQ(errorText(cache.get()), "tls: failed to find any PEM data in certificate input");
  files.removeKey();
  // The key is removed within the fresh window, so the cached error comes back and no new load
  // happens.
  EXPECT_EQ(errorText(cache.get()), "tls: failed to find any PEM data in certificate input");
  clock.ms += 1001;
  // The next load after another 1001 ms sees the missing key and reports the open failure.
  EXPECT_EQ(errorText(cache.get()), "open " + files.key() + ": no such file or directory");
  testpeers::freeKeyCert(one);
  testpeers::freeKeyCert(two);
}

TEST(ConnectionTracker, RecordsUntilCloseAndClosesAll) {
  TestServer server([](PeerConn& c) { c.drain(); });
  ConnectionTracker tracker;
  int innerDials = 0;
  // The wrapper counts only calls that reach the inner dialler. The tracker records each
  // connection that dials successfully.
  Dialler dial = tracker.track([&](std::string_view address, const net::DialOptions& options) {
    ++innerDials;
    return net::dialTcp(address, options);
  });
  auto a = dial(server.address(), {});
  auto b = dial(server.address(), {});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(innerDials, 2);
  EXPECT_EQ(tracker.size(), 2u);
  (*a)->close();
  EXPECT_EQ(tracker.size(), 1u);
  auto c = dial(server.address(), {});
  ASSERT_TRUE(c.ok());
  c->reset();  // destroyed: out of the set
  EXPECT_EQ(tracker.size(), 1u);

  // closeAll wakes a reader of a tracked connection.
  std::optional<Result<size_t>> n;
  // waitUntilBlocked waits on this task id, so closeAll meets a read already in progress rather
  // than one not yet started.
  std::atomic<long> task{0};
  std::thread reader([&] {
    task = testtasks::taskId();
    char buf[8];
    n = (*b)->read(buf, sizeof buf);
  });
  testtasks::waitUntilBlocked(task);
  tracker.closeAll();
  reader.join();
  // The woken read fails with ErrorCode::Closed and mentions "use of closed network connection",
  // and closeAll empties the set.
  ASSERT_TRUE(n && !n->ok());
  EXPECT_EQ(n->code(), ErrorCode::Closed);
  std::string error = n->error().message();
  EXPECT_NE(error.find("use of closed network connection"), std::string::npos) << error;
  EXPECT_EQ(tracker.size(), 0u);
  b->reset();

  // A failed dial records nothing.
  Dialler refused = tracker.track(nullptr);
  EXPECT_FALSE(refused("127.0.0.1:1", {}).ok());
  EXPECT_EQ(tracker.size(), 0u);
}

TEST(ConnectionTracker, OwnersAndCloseAllRaceSafely) {
  TestServer server([](PeerConn& c) { c.drain(); });
  ConnectionTracker tracker;
  Dialler dial = tracker.track(nullptr);
  std::atomic<bool> stop{false};
  // The closer task calls closeAll over and over while the main thread dials, writes, and closes
  // every odd connection.
  std::thread closer([&] {
    while (!stop) {
      tracker.closeAll();
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 100; ++i) {
    auto s = dial(server.address(), {});
    ASSERT_TRUE(s.ok());
    (void)(*s)->writeAll("x", 1);  // the server may have gone; the dial is what counts
    if (i % 2) (*s)->close();
  }
  stop = true;
  closer.join();
  // Each connection is destroyed at the end of its iteration, so any connection closeAll missed
  // leaves the set then and the set ends empty.
  EXPECT_EQ(tracker.size(), 0u);
}

TEST(CertRotation, StepClosesTrackedConnectionsWhenTheCertificateChanges) {
  TestPki pki;
  KeyCert one = makeCert("one", "", &pki.ca, false);
  KeyCert two = makeCert("two", "", &pki.ca, false);
  PairFiles files;
  files.write(one);
  FakeClock clock;
  auto cache = std::make_shared<CertFileCache>(files.cert(), files.key(), clock.fn());
  auto tracker = std::make_shared<ConnectionTracker>();
  TestServer server([](PeerConn& c) { c.drain(); });
  Dialler dial = tracker->track(nullptr);
  CertRotation rotation(cache, tracker);

  auto a = dial(server.address(), {});
  ASSERT_TRUE(a.ok());
  // The first certificate is no rotation: nothing is closed.
  auto first = rotation.step();
  ASSERT_TRUE(first.ok()) << errorText(first);
  EXPECT_EQ((*first)->chainPem, one.certPem);
  EXPECT_EQ(tracker->size(), 1u);

  // The same pair written again (text around it changed): no rotation.
  files.writeCert("# again\n" + one.certPem);
  // The clock moves 1001 ms so that step loads the files again instead of serving the cached pair.
  clock.ms += 1001;
  auto same = rotation.step();
  ASSERT_TRUE(same.ok());
  // The reloaded pair compares equal to the first, so the text added around the certificate counts
  // as no rotation.
  EXPECT_EQ(*same, *first);
  EXPECT_EQ(tracker->size(), 1u);

  // Broken files: the error, the one in use stays, nothing closed.
  files.removeKey();
  clock.ms += 1001;
  // A failed load comes back from step, while current keeps the pair in use and no connection is
  // closed.
  EXPECT_EQ(errorText(rotation.step()), "open " + files.key() + ": no such file or directory");
  EXPECT_EQ(rotation.current(), *first);
  EXPECT_EQ(tracker->size(), 1u);

  // A new pair: in use from now on, and the open connections are closed.
  files.write(two);
  clock.ms += 1001;
  // A different pair becomes current and closes every tracked connection. The closed connection's
  // descriptor reads as -1.
  auto next = rotation.step();
  ASSERT_TRUE(next.ok()) << errorText(next);
  EXPECT_EQ((*next)->chainPem, two.certPem);
  EXPECT_EQ(rotation.current(), *next);
  EXPECT_EQ(tracker->size(), 0u);
  EXPECT_EQ((*a)->fd(), -1);
  testpeers::freeKeyCert(one);
  testpeers::freeKeyCert(two);
}

TEST(RotationRateLimiter, PerCheckBackOffAndOverallBucket) {
  Clock::time_point t0(std::chrono::hours(1));
  // Calls 100 s apart step the per-check delay through 5, 10, 20 and 40 ms. After 40 more calls
  // the delay reaches its 1000 s cap, and forget starts it again from 5 ms.
  RotationRateLimiter limiter({}, t0);
  using std::chrono::milliseconds;
  // Spread out in time, so that the bucket never runs dry.
  Clock::time_point t = t0;
  std::vector<int64_t> got;
  for (int i = 0; i < 4; ++i) {
    t += std::chrono::seconds(100);
    got.push_back(std::chrono::duration_cast<milliseconds>(limiter.when(t)).count());
  }
  EXPECT_EQ(got, (std::vector<int64_t>{5, 10, 20, 40}));
  for (int i = 0; i < 40; ++i) limiter.when(t);
  EXPECT_EQ(limiter.when(t), std::chrono::seconds(1000));  // capped
  limiter.forget();
  t += std::chrono::seconds(100);
  EXPECT_EQ(limiter.when(t), milliseconds(5));

  // Many failures at once: after the burst of 100, 10 per second.
  RotationRateLimiter::Settings flat;
  flat.baseDelay = std::chrono::nanoseconds(0);
  RotationRateLimiter bucket(flat, t0);
  // With a zero base delay only the bucket limits the calls. At one instant the first 100 calls go
  // at once, then each further call waits 100 ms more: 100 ms, then 200 ms.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(bucket.when(t0), Clock::duration::zero()) << i;
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(bucket.when(t0)).count(), 100);
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(bucket.when(t0)).count(), 200);
}

TEST(CertRotation, ControllerChecksAtOnceRetriesFailuresAndReports) {
  TestPki pki;
  KeyCert one = makeCert("one", "", &pki.ca, false);
  PairFiles files;
  files.write(one);
  files.removeKey();
  // Every read of the clock is two seconds later: each check loads again.
  std::atomic<int64_t> ms{0};
  // Each clock read is 2000 ms later than the last, beyond the 1000 ms window, so every check
  // loads the files again.
  auto cache = std::make_shared<CertFileCache>(files.cert(), files.key(), [&ms] {
    return Clock::time_point(std::chrono::milliseconds(ms += 2000));
  });
  CertRotation rotation(cache, std::make_shared<ConnectionTracker>());
  testing::internal::CaptureStderr();
  RotationTiming timing;
  timing.period = std::chrono::hours(1);
  // The one-hour period keeps scheduled checks out of the way, so the loads seen come from the
  // first check and its retries after failures.
  rotation.startController(timing);
  // Retries after 5, 10, 20, 40 ms... : a few within half a second.
  for (int i = 0; i < 100 && cache->loads() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  files.write(one);
  // Once the key is back, a retry succeeds and current becomes set.
  for (int i = 0; i < 200 && !rotation.current(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(rotation.current());
  EXPECT_EQ(rotation.current()->chainPem, one.certPem);
  // The failed check is reported on stderr as a line that starts with 'E' and holds this text.
  std::string report = "\"Unhandled Error\" err=\"key failed with : open " + files.key() +
                       ": no such file or directory\" logger=\"UnhandledError\"";
  EXPECT_NE(err.find(report), std::string::npos) << err;
  EXPECT_EQ(err[0], 'E');
  int loadsAfterSuccess = cache->loads();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // After a good check the next load is an hour away, so no load comes within 200 ms.
  EXPECT_EQ(cache->loads(), loadsAfterSuccess);  // no retry after a good check
  testpeers::freeKeyCert(one);
}

TEST(CertRotation, ControllerChecksEveryPeriod) {
  TestPki pki;
  KeyCert one = makeCert("one", "", &pki.ca, false);
  PairFiles files;
  files.write(one);
  std::atomic<int64_t> ms{0};
  auto cache = std::make_shared<CertFileCache>(files.cert(), files.key(), [&ms] {
    return Clock::time_point(std::chrono::milliseconds(ms += 2000));
  });
  size_t tasksRunning = 0;
  {
    CertRotation rotation(cache, std::make_shared<ConnectionTracker>());
    RotationTiming timing;
    // With a 20 ms period and every check reloading, five loads should arrive well within 2 s.
    timing.period = std::chrono::milliseconds(20);
    rotation.startController(timing);
    for (int i = 0; i < 200 && cache->loads() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(cache->loads(), 5);
    // The task count includes the controller's task. Leaving the scope destroys rotation, which
    // stops the controller.
    tasksRunning = testtasks::taskCount();  // the controller's among them
  }  // the destructor stops the controller
  // Its task is gone (the kernel may show a joined task a moment longer); a
  // window of three periods looks for late loads too.
  for (int i = 0; i < 1000 && testtasks::taskCount() >= tasksRunning; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A lower count shows the controller's task has ended.
  EXPECT_LT(testtasks::taskCount(), tasksRunning);
  int loads = cache->loads();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  // Sixty milliseconds is three periods, so a controller still running would have loaded again.
  EXPECT_EQ(cache->loads(), loads);
  testpeers::freeKeyCert(one);
}

}  // namespace
}  // namespace brindlow::transport

namespace brindlow::transport {
namespace {

// The server asks for client certificates and replies with the peer's common name. Each handshake
// gets its client certificate from rotation.step.
TEST(CertRotationStress, ConcurrentHandshakesThroughTheRotationStep) {
  TestPki pki;
  KeyCert client = makeCert("client-one", "", &pki.ca, false);
  TestServer server(
      [](PeerConn& c) {
        c.write(c.peerCommonName() + "\n");
        c.drain();
      },
      testpeers::requestClientCertificates(testpeers::serverContext(pki.server), pki.ca, true));
  PairFiles files;
  files.write(client);
  std::atomic<int64_t> ms{0};
  // Each clock read is 300 ms later, so the one-second window lapses after a few reads. Handshakes
  // therefore overlap with reloads of the cache.
  auto cache = std::make_shared<CertFileCache>(files.cert(), files.key(), [&ms] {
    return Clock::time_point(std::chrono::milliseconds(ms += 300));
  });
  auto rotation = std::make_shared<CertRotation>(cache, std::make_shared<ConnectionTracker>());
  net::TlsClientConfig config;
  config.serverName = "localhost";
  config.caPem = pki.ca.certPem;
  config.clientCert = [rotation]() { return rotation->step(); };
  auto stress = testpeers::concurrentHandshakes(server.address(), config);
  // No handshake may fail, and more than 10 loads show that reloads really happened during the
  // handshakes.
  EXPECT_EQ(stress.failures, 0) << stress.firstError;
  EXPECT_GT(cache->loads(), 10);
  testpeers::freeKeyCert(client);
}

}  // namespace
}  // namespace brindlow::transport
