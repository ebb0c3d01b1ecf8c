/*
 * Exercises BufferedReader over a MemoryStream. It covers line reads ending in LF or CRLF however
 * the input is split, and the End, UnexpectedEnd, Failed and TooLarge results. It also covers a
 * byte budget that caps how far the stream is read, large reads that go past the buffer, recording
 * of raw stream bytes, and giving buffers back without losing bytes already read. Each test builds
 * its own stream and reader, so no state is shared between tests.
 */
#include "platform/http/buffered_reader.h"

#include <gtest/gtest.h>

#include "unit/http/memory_stream.h"
#include "unit/results.h"

namespace brindlow::http {
namespace {

using testing::MemoryStream;

TEST(BufferedReader, LinesEndInLfOrCrLfWhateverThePieces) {
  const std::string input = "GET / HTTP/1.1\r\nA: b\nlast\r\r\n\r\n";
  // Piece sizes 1, 2, 3 and 7 cut lines and CRLF pairs at different places, while 100 hands over
  // the whole input in one read, so every result must hold wherever reads end.
  for (size_t piece : {1, 2, 3, 7, 100}) {
    MemoryStream s = MemoryStream::split(input, piece);
    BufferedReader r(s, 8);  // lines longer than the buffer too
    std::string line;
    ASSERT_TRUE(r.readLine(line).ok());
    EXPECT_EQ(line, "GET / HTTP/1.1");
    ASSERT_TRUE(r.readLine(line).ok());
    EXPECT_EQ(line, "A: b");
    ASSERT_TRUE(r.readLine(line).ok());
    EXPECT_EQ(line, "last\r") << "only one CR before the LF is dropped";
    ASSERT_TRUE(r.readLine(line).ok());
    EXPECT_EQ(line, "");
    // After the blank line the stream is spent with no partial line pending, which the reader
    // reports as End with message EOF rather than UnexpectedEnd.
    auto end = r.readLine(line);
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.code(), ErrorCode::End);
    EXPECT_STREQ(end.error().message(), "EOF");
  }
}

TEST(BufferedReader, EndInsideALineIsUnexpected) {
  MemoryStream s("GET / HT");
  BufferedReader r(s);
  std::string line;
  // Eight bytes with no line end before the stream runs dry give UnexpectedEnd, in contrast to End
  // when nothing is pending.
  auto end = r.readLine(line);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.code(), ErrorCode::UnexpectedEnd);
  EXPECT_STREQ(end.error().message(), "unexpected EOF");
}

TEST(BufferedReader, ReadFailureIsReported) {
  MemoryStream s("par");
  // failAtEnd makes the stream return an error instead of zero once its bytes are spent, so the
  // reader meets the failure while still looking for the LF.
  s.failAtEnd = true;
  BufferedReader r(s);
  std::string line;
  auto res = r.readLine(line);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.code(), ErrorCode::Failed);
  EXPECT_STREQ(res.error().message(), "read failed");
}

TEST(BufferedReader, BudgetCountsStreamBytesAndStopsAtIt) {
  // A line that ends exactly at the budget is read; one byte more is not.
  const std::string line10 = "123456789\n";
  // The first line with its LF is 10 bytes: a budget of 10 lets the reader take exactly that line
  // and leaves budget 0 but not spent, while a budget of 9 runs out before the LF and gives
  // TooLarge with budgetSpent set.
  for (int64_t budget : {10, 9}) {
    MemoryStream s(line10 + "next\n");
    // A buffer of 4 forces several reads for the 10-byte line, so the budget is checked across
    // reads and not only within one.
    BufferedReader r(s, 4);
    r.setBudget(budget);
    std::string line;
    auto res = r.readLine(line);
    if (budget == 10) {
      ASSERT_TRUE(res.ok());
      EXPECT_EQ(line, "123456789");
      EXPECT_EQ(r.budget(), 0);
      EXPECT_FALSE(r.budgetSpent());
    } else {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.code(), ErrorCode::TooLarge);
      EXPECT_TRUE(r.budgetSpent());
    }
    EXPECT_LE(s.consumed, static_cast<size_t>(budget)) << "no read goes beyond the budget";
  }
}

TEST(BufferedReader, LiftedBudgetReadsOnAndKeepsBufferedBytes) {
  MemoryStream s("ab\ncdefgh");
  BufferedReader r(s, 16);
  // Budget 5 lets the reader take "ab\n" plus two more bytes, so "cd" is buffered when the line
  // returns; after kNoBudget lifts the limit those bytes must come out first, then the rest of the
  // stream.
  r.setBudget(5);
  std::string line;
  ASSERT_TRUE(r.readLine(line).ok());
  EXPECT_EQ(r.buffered(), "cd");
  r.setBudget(BufferedReader::kNoBudget);
  char buf[16];
  std::string got;
  // Reads until countOf gives zero or less, appending each chunk in order.
  for (ssize_t n; (n = countOf(r.read(buf, sizeof buf))) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "cdefgh");
}

TEST(BufferedReader, LineLimit) {
  MemoryStream s("12345\r\n123456\n");
  BufferedReader r(s, 4);
  std::string line;
  EXPECT_TRUE(r.readLine(line, 5).ok());
  auto tooLong = r.readLine(line, 5);
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.code(), ErrorCode::TooLarge);
  EXPECT_STREQ(tooLong.error().message(), "line too long");
}

TEST(BufferedReader, LargeReadsBypassTheBufferAndTakeBufferedHandsOver) {
  std::string big(10000, 'x');
  MemoryStream s("L\n" + big);
  // A 64-byte buffer and an 8192-byte read request let the test see through maxAsked that the
  // large request reaches the stream at full size.
  BufferedReader r(s, 64);
  std::string line;
  ASSERT_TRUE(r.readLine(line).ok());
  // takeBuffered hands over and empties what the reader held, so the next read starts at stream
  // bytes not yet taken.
  std::string rest = r.takeBuffered();
  EXPECT_EQ(r.buffered().size(), 0u);
  std::vector<char> buf(8192);
  ssize_t n = countOf(r.read(buf.data(), buf.size()));
  ASSERT_GT(n, 0);
  EXPECT_EQ(s.maxAsked, 8192u);
  // Bytes handed over and bytes read directly both come from big, so together they cannot exceed
  // its 10000 bytes.
  EXPECT_EQ(rest.size() + static_cast<size_t>(n) <= big.size(), true);
}

TEST(BufferedReader, RecordingKeepsEveryStreamByteAsReceived) {
  // Split mid-line and with bytes after the head in the same read.
  std::string head = "HTTP/1.1 101 Switching Protocols\r\nupgrade:  x\r\n\r\n";
  std::string all = head + "new-protocol" + std::string(10000, 'z');
  // Pieces of 10 bytes end reads mid-line and put the first bytes after the head in the same read
  // as its blank line.
  auto s = testing::MemoryStream::split(all, 10);
  BufferedReader r(s, 16);
  std::string raw;
  r.recordInto(&raw);
  std::string line;
  // Reads head lines until the empty line that ends the head.
  do {
    ASSERT_TRUE(r.readLine(line).ok());
  } while (!line.empty());
  ASSERT_GT(raw.size(), head.size());
  // raw must be a prefix of the input: every byte taken from the stream, including bytes read
  // ahead past the head, in arrival order.
  EXPECT_EQ(raw, all.substr(0, raw.size()));
  EXPECT_EQ(std::string(r.buffered()), raw.substr(head.size()));
  // Reads that bypass the buffer are recorded too; none after recording stops.
  char big[64];
  // Emptying the buffer first makes the next read go to the stream, so that read must also be
  // recorded.
  r.discard(r.buffered().size());
  size_t before = raw.size();
  ASSERT_GT(countOf(r.read(big, sizeof big)), 0);
  EXPECT_GT(raw.size(), before);
  // A null target stops recording, so the following read must leave raw unchanged.
  r.recordInto(nullptr);
  before = raw.size();
  ASSERT_GT(countOf(r.read(big, sizeof big)), 0);
  EXPECT_EQ(raw.size(), before);
}

// A connection between requests gives its buffers back; bytes already read
// (a pipelined request) must never be dropped with them.
TEST(BufferedReader, ReleaseKeepsBufferedBytesAndReadsOnAfterwards) {
  MemoryStream s("one\ntwo\nthree\n");
  BufferedReader r(s, 8);
  std::string line;
  ASSERT_TRUE(r.readLine(line).ok());
  r.releaseIfEmpty();  // "two\nthr" is buffered: kept
  ASSERT_TRUE(r.readLine(line).ok());
  EXPECT_EQ(line, "two");
  ASSERT_TRUE(r.readLine(line).ok());
  EXPECT_EQ(line, "three");
  // After "three" nothing is buffered, so this release may give the buffer back; the next readLine
  // must still work and report End.
  r.releaseIfEmpty();
  EXPECT_EQ(r.buffered().size(), 0u);
  auto end = r.readLine(line);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.code(), ErrorCode::End);
}

}  // namespace
}  // namespace brindlow::http
