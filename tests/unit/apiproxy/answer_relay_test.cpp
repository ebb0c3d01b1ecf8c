/*
 * Exercises relayAnswer and LatencyWriter against a RecordingWriter and scripted bodies: which
 * header fields reach the client, when flushes happen for unknown lengths, event streams, stalled
 * bodies and trailers, how a failed read or write cuts the client connection and drops the
 * upstream body, and the 32 KiB piece size. Timer tests rely on the shared TimerQueue running
 * tasks in time order.
 */
#include "platform/apiproxy/answer_relay.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "unit/apiproxy/fakes.h"
#include "platform/apiproxy/flush_timer.h"

namespace brindlow::apiproxy {
namespace {

using testing::RecordingWriter;
using testing::ScriptedBody;
using Piece = ScriptedBody::Piece;

// Builds a 200 answer whose body hands out the pieces in order; length becomes contentLength, with
// -1 for unknown.
std::unique_ptr<transport::Response> answerWith(std::vector<Piece> pieces, int64_t length,
                                                http::Header trailer = {}) {
  auto a = std::make_unique<transport::Response>();
  a->status = 200;
  a->contentLength = length;
  a->body = std::make_unique<ScriptedBody>(std::move(pieces), std::move(trailer));
  return a;
}

// Waits until every timer due by now has run: the queue runs in time order.
void drainTimers(std::chrono::milliseconds after) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Callers pass more than the writer's period, so any flush timer armed before this call is due
  // before the marker and has run once the wait ends.
  TimerQueue::instance().schedule(SteadyClock::now() + after, [&] {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}

TEST(AnswerRelay, HeadersStatusAndBody) {
  auto a = answerWith({{"abc"}, {"def"}}, 6);
  a->status = 302;
  a->header.add("Location", "https://elsewhere/");
  a->header.add("Set-Cookie", "a=1");
  a->header.add("Set-Cookie", "b=2");
  // Connection, the X-Hop field it names and Keep-Alive are dropped as hop-by-hop; the two
  // Set-Cookie values keep their order.
  a->header.add("Connection", "X-Hop, close");
  a->header.add("X-Hop", "1");
  a->header.add("Keep-Alive", "timeout=5");
  a->header.add("Content-Length", "6");
  RecordingWriter w;
  relayAnswer(w, *a, nullptr);
  EXPECT_EQ(w.status, 302);
  EXPECT_EQ(w.body, "abcdef");
  EXPECT_EQ(w.sentHeader.fields(), (std::vector<http::Header::Field>{{"Location", "https://elsewhere/"},
                                                                     {"Set-Cookie", "a=1"},
                                                                     {"Set-Cookie", "b=2"},
                                                                     {"Content-Length", "6"}}));
}

TEST(AnswerRelay, UnknownLengthAndEventStreamsFlushEveryWrite) {
  struct Case {
    std::string contentType;
    int64_t length;
  };
  // The event-stream match ignores case and parameters and applies even with a known length.
  for (auto c : {Case{"application/json", -1}, Case{"Text/Event-Stream; charset=utf-8", 100}}) {
    SCOPED_TRACE(c.contentType);
    auto a = answerWith({{"one"}, {"two"}, {"three"}}, c.length);
    a->header.add("Content-Type", c.contentType);
    RecordingWriter w;
    relayAnswer(w, *a, nullptr);
    // The head at once, then after each piece.
    EXPECT_EQ(w.flushes, (std::vector<std::string>{"", "one", "onetwo", "onetwothree"}));
  }
}

TEST(AnswerRelay, KnownLengthStalledBodyStillFlushesTheHead) {
  // Known length 8 means no flush per write; the second piece waits on its gate, so only the
  // writer's timer can flush "part" before open().
  auto a = answerWith({{"part", false, false}, {"rest", false, true}}, 8);
  auto* body = static_cast<ScriptedBody*>(a->body.get());
  RecordingWriter w;
  std::thread relay([&] { relayAnswer(w, *a, nullptr); });
  // The timer flushes what was written while the body is stalled.
  EXPECT_TRUE(w.waitFlushed(4));
  body->open();
  relay.join();
  EXPECT_EQ(w.body, "partrest");
  // No flush preceded the timer's, so the head was not flushed on its own.
  EXPECT_EQ(w.flushes.front(), "part");
}

TEST(AnswerRelay, TimerNeitherFiresNorFlushesAfterStop) {
  RecordingWriter w;
  {
    // Stopped within its 20 ms period after one write: the pending timer must not flush.
    LatencyWriter lw(w, std::chrono::milliseconds(20));
    lw.start();
    ASSERT_TRUE(lw.write("x", 1).ok());
    lw.stop();
  }
  drainTimers(std::chrono::milliseconds(60));
  EXPECT_EQ(w.flushCount(), 0u);

  // A running one flushes once per pending period, not once per write.
  // Writes that a loaded machine spreads over several periods may see one
  // flush per period they span, never more.
  constexpr auto kPeriod = std::chrono::milliseconds(20);
  LatencyWriter lw(w, kPeriod);
  lw.start();
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(lw.write("y", 1).ok());
  auto spanned = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(w.waitFlushed(5));
  drainTimers(std::chrono::milliseconds(60));
  // Example: writes spanning 5 ms allow 0+1 = 1 flush; spanning 45 ms allow 2+1 = 3, capped at 5
  // by the five writes.
  size_t periods = static_cast<size_t>(spanned / kPeriod) + 1;
  EXPECT_GE(w.flushCount(), 1u);
  EXPECT_LE(w.flushCount(), std::min<size_t>(periods, 5));
  lw.stop();
}

TEST(AnswerRelay, TrailersFollowAFlushedBody) {
  http::Header trailer;
  trailer.add("X-Checksum", "abc");
  trailer.add("X-Unannounced", "1");
  auto a = answerWith({{"short"}}, -1, trailer);
  // The announcement is relayed with canonical names; X-Unannounced, present only in the body's
  // trailer, is still sent.
  a->header.add("Trailer", "x-checksum, X-Other");
  RecordingWriter w;
  relayAnswer(w, *a, nullptr);
  EXPECT_EQ(w.sentHeader.value("Trailer"), "X-Checksum, X-Other");
  EXPECT_EQ(w.trailer().fields(),
            (std::vector<http::Header::Field>{{"X-Checksum", "abc"}, {"X-Unannounced", "1"}}));
  EXPECT_EQ(w.flushes.back(), "short");

  // Announced but never sent: still flushed, so the answer is chunked.
  auto b = answerWith({{"x"}}, 1);
  b->header.add("Trailer", "X-Late");
  RecordingWriter w2;
  relayAnswer(w2, *b, nullptr);
  ASSERT_FALSE(w2.flushes.empty());
  EXPECT_EQ(w2.flushes.back(), "x");
  EXPECT_TRUE(w2.trailer().empty());
}

TEST(AnswerRelay, FailedReadAbandonsTheAnswer) {
  struct Case {
    bool cancelled;
    bool logged;
  };
  for (auto c : {Case{false, true}, Case{true, false}}) {
    // Four bytes then a failed read, against a declared length of 100.
    auto a = answerWith({{"some"}, {"", true}}, 100);
    RecordingWriter w;
    Cancellation cancel;
    // With the cancellation already fired, the failed read is expected to go unlogged.
    if (c.cancelled) cancel.cancel();
    ::testing::internal::CaptureStderr();
    relayAnswer(w, *a, &cancel);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(w.aborted) << "the connection must be cut, not the answer completed";
    EXPECT_EQ(w.body, "some");
    // Resetting the body gives the upstream connection up instead of returning it to its pool.
    EXPECT_EQ(a->body, nullptr) << "the API server's connection must be given up";
    if (c.logged) {
      EXPECT_NE(err.find(" httputil: ReverseProxy read error during body copy: unexpected EOF\n"),
                std::string::npos)
          << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST(AnswerRelay, FailedWriteAbandonsTheAnswerQuietly) {
  auto a = answerWith({{"some"}, {"more"}}, 8);
  RecordingWriter w;
  w.failWrites = true;
  ::testing::internal::CaptureStderr();
  relayAnswer(w, *a, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(w.aborted);
  EXPECT_EQ(a->body, nullptr);
}

TEST(AnswerRelay, LargeBodiesGoInPiecesOfAtMost32KiB) {
  std::string big(100 * 1024, 'z');
  // One scripted piece of 100 KiB: ScriptedBody returns at most the length asked, so the 32 KiB
  // pieces come from relayAnswer's read size.
  auto a = answerWith({{big}}, -1);
  RecordingWriter w;
  relayAnswer(w, *a, nullptr);
  EXPECT_EQ(w.body, big);
  // Head, then one flush per piece: 32+32+32+4 KiB.
  ASSERT_EQ(w.flushes.size(), 5u);
  EXPECT_EQ(w.flushes[1].size(), 32u * 1024);
}

}  // namespace
}  // namespace brindlow::apiproxy
