/*
 * Tests the HTTP body readers and writers against in-memory streams. Each reader sits on a
 * BufferedReader over a MemoryStream, and drain pulls bytes through the reader's read until it
 * returns 0 or fails. MemoryStream::split hands the input out in pieces of a given size, so a
 * result shown for several sizes does not depend on how the bytes arrive. The writers feed a
 * BufferedWriter, whose output lands in the stream's written text.
 */
#include "platform/http/body.h"

#include <gtest/gtest.h>

#include "unit/http/memory_stream.h"

namespace brindlow::http {
namespace {

using testing::MemoryStream;

// code keeps Failed unless a read fails, so it means something only when error is non-empty.
struct Drained {
  std::string body;
  std::string error;  // "" when the body ended cleanly
  ErrorCode code = ErrorCode::Failed;
};

// Reads r to its end in reads of at most step bytes.
Drained drain(BodyReader& r, size_t step = 7) {
  Drained out;
  std::vector<char> buf(step);
  for (;;) {
    // read returns a Result<size_t>, where 0 marks the end of the body.
    auto n = r.read(buf.data(), buf.size());
    if (!n) {
      out.error = n.error().message();
      out.code = n.code();
      return out;
    }
    if (*n == 0) return out;
    out.body.append(buf.data(), *n);
  }
}

TEST(ChunkedReader, DecodesChunksExtensionsAndTrailersWhateverThePieces) {
  // Trace: a chunk "hello", then a 1-byte chunk " " with a quoted extension, then hex A (10 bytes)
  // with spaces after the size, then the 0 chunk, two trailer lines and a blank line. "NEXT"
  // belongs to whatever follows the body.
  const std::string input =
      "5\r\nhello\r\n1;ext=\"v\"\r\n \r\nA  \r\n0123456789\r\n0\r\nX-Trailer: t1\r\nOther: t2\r\n\r\nNEXT";
  for (size_t piece : {1, 2, 3, 9, 1000}) {
    MemoryStream s = MemoryStream::split(input, piece);
    // A 16-byte buffer makes chunks and trailer lines span refills.
    BufferedReader in(s, 16);
    Header trailer;
    ChunkedReader r(in, &trailer);
    auto [body, error, code] = drain(r);
    EXPECT_EQ(error, "");
    EXPECT_EQ(body, "hello 0123456789");
    EXPECT_TRUE(r.done());
    EXPECT_EQ(trailer.value("X-Trailer"), "t1");
    EXPECT_EQ(trailer.value("Other"), "t2");
    std::string next(4, '\0');
    // read may return fewer bytes than asked, so the loop gathers all four.
    for (size_t got = 0; got < 4;) {
      auto n = in.read(next.data() + got, 4 - got);
      ASSERT_TRUE(n.ok() && *n > 0);
      got += *n;
    }
    EXPECT_EQ(next, "NEXT") << "the reader stops right after the body";
  }
}

std::string hugeTrailers() {
  std::string t;
  while (t.size() < 1100000) t += "X-T: " + std::string(1000, 'v') + "\r\n";
  return t;
}

TEST(ChunkedReader, Failures) {
  struct Case {
    std::string input;
    std::string error;
    ErrorCode code;
  };
  // Cases: "XX" stands where the CRLF after the data belongs. Seventeen hex digits overflow the
  // length. 5000 digits with no line end exceed the line limit.
  const Case cases[] = {
      {"5\r\nhelloXX0\r\n\r\n", "malformed chunked encoding", ErrorCode::Malformed},
      {"zz\r\n", "invalid byte in chunk length", ErrorCode::Malformed},
      {"\r\n", "empty hex number for chunk length", ErrorCode::Malformed},
      {"11111111111111111\r\n", "http chunk length too large", ErrorCode::Malformed},
      {"5\r\nhel", "unexpected EOF", ErrorCode::UnexpectedEnd},
      {"5\r\nhello\r\n", "unexpected EOF", ErrorCode::UnexpectedEnd},
      {"0\r\nTrailer: x\r\n", "unexpected EOF", ErrorCode::UnexpectedEnd},
      {"0\r\nno colon\r\n\r\n", "malformed MIME header line: no colon", ErrorCode::Malformed},
      {std::string(5000, '1'), "header line too long", ErrorCode::TooLarge},
      // A peer must not make us hold an unbounded trailer section.
      {"0\r\n" + hugeTrailers() + "\r\n", "http: trailer section too large", ErrorCode::TooLarge},
  };
  for (const Case& c : cases) {
    MemoryStream s(c.input);
    BufferedReader in(s);
    ChunkedReader r(in, nullptr);
    auto result = drain(r);
    EXPECT_EQ(result.error, c.error) << c.input.substr(0, 40);
    EXPECT_EQ(result.code, c.code) << c.input.substr(0, 40);
    // A zero-length read after a failure still returns the stored error instead of reading on.
    auto again = r.read(result.body.data(), 0);
    ASSERT_FALSE(again.ok()) << "a failure sticks";
    EXPECT_EQ(again.error().message(), c.error);
    EXPECT_EQ(again.code(), c.code);
  }
}

TEST(ChunkedWriter, RoundTripsThroughTheReader) {
  MemoryStream sink("");
  BufferedWriter w(sink, 32);
  ChunkedWriter cw(w);
  std::string big(100, 'b');
  ASSERT_TRUE(cw.write("abc", 3));
  ASSERT_TRUE(cw.write("", 0));
  ASSERT_TRUE(cw.write(big.data(), big.size()));
  Header trailer;
  trailer.add("X-Sum", "42");
  ASSERT_TRUE(cw.finish(trailer));
  ASSERT_TRUE(w.flush());
  // Sizes are written in hex, so 100 bytes becomes "64". The empty write emits nothing; a "0"
  // chunk would end the body early.
  EXPECT_EQ(sink.written, "3\r\nabc\r\n64\r\n" + big + "\r\n0\r\nX-Sum: 42\r\n\r\n");

  MemoryStream back(sink.written);
  BufferedReader in(back);
  Header got;
  ChunkedReader r(in, &got);
  EXPECT_EQ(drain(r).body, "abc" + big);
  EXPECT_EQ(got.value("X-Sum"), "42");
}

TEST(LengthReader, StopsAtTheLengthAndReportsAShortBody) {
  MemoryStream s("0123456789");
  BufferedReader in(s);
  // The length is 4 of the 10 bytes, so reads of 3 return 3 and then 1.
  LengthReader r(in, 4);
  EXPECT_EQ(drain(r, 3).body, "0123");
  EXPECT_EQ(r.remaining(), 0);

  MemoryStream shortStream("01");
  BufferedReader in2(shortStream);
  LengthReader r2(in2, 4);
  auto [body, error, code] = drain(r2);
  EXPECT_EQ(body, "01");
  EXPECT_EQ(error, "unexpected EOF");
  EXPECT_EQ(code, ErrorCode::UnexpectedEnd);
}

// What a reader can hand out without waiting: the buffered bytes, never
// beyond the length.
TEST(LengthReader, AvailableIsWhatIsBufferedWithinTheLength) {
  // The pieces are "0123", "4567" and "89". After 1+3 bytes the first piece is used up. The third
  // read fetches "4567" but returns only "45" to stay within 6.
  MemoryStream s = MemoryStream::split("0123456789", 4);
  BufferedReader in(s);
  LengthReader r(in, 6);
  EXPECT_EQ(r.available(), 0u);  // nothing has come yet
  char buf[8];
  ASSERT_EQ(r.read(buf, 1).value(), 1u);
  EXPECT_EQ(r.available(), 3u);  // the rest of the first piece
  ASSERT_EQ(r.read(buf, 3).value(), 3u);
  EXPECT_EQ(r.available(), 0u);  // the next piece has not been read
  ASSERT_EQ(r.read(buf, 8).value(), 2u);
  EXPECT_EQ(in.buffered(), "67");
  EXPECT_EQ(r.available(), 0u);  // buffered, but past the length
}

TEST(UntilCloseReader, ReadsToTheEnd) {
  MemoryStream s = MemoryStream::split(std::string(10000, 'q'), 333);
  BufferedReader in(s);
  UntilCloseReader r(in);
  EXPECT_EQ(drain(r, 4096).body.size(), 10000u);
}

TEST(BufferedWriter, FirstFailureSticks) {
  MemoryStream s("");
  // With an 8-byte buffer, the 10-byte write fills it to "12345678", sends that, and keeps the
  // remaining 6 bytes.
  BufferedWriter w(s, 8);
  ASSERT_TRUE(w.write("1234", 4));
  EXPECT_EQ(s.writes, 0u) << "small writes wait in the buffer";
  ASSERT_TRUE(w.write("5678901234", 10));
  EXPECT_EQ(s.written, "12345678");
  EXPECT_EQ(w.buffered(), 6u);
  s.failWrites = true;
  EXPECT_FALSE(w.flush());
  EXPECT_TRUE(w.failed());
  EXPECT_STREQ(w.error().message(), "write failed");
  s.failWrites = false;
  // The stream works again, yet the writer keeps refusing because the failed flush stuck.
  EXPECT_FALSE(w.write("x", 1));
}

}  // namespace
}  // namespace brindlow::http
