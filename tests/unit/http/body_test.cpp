#include "platform/http/body.h"

#include <gtest/gtest.h>

#include "unit/http/memory_stream.h"

namespace brindlow::http {
namespace {

using testing::MemoryStream;

// Reads r to its end in reads of at most step bytes; -1 and the error on failure.
std::pair<std::string, std::string> drain(BodyReader& r, size_t step = 7) {
  std::string out;
  std::vector<char> buf(step);
  for (;;) {
    std::string error;
    ssize_t n = r.read(buf.data(), buf.size(), &error);
    if (n == 0) return {out, ""};
    if (n < 0) return {out, error};
    out.append(buf.data(), static_cast<size_t>(n));
  }
}

TEST(ChunkedReader, DecodesChunksExtensionsAndTrailersWhateverThePieces) {
  const std::string input =
      "5\r\nhello\r\n1;ext=\"v\"\r\n \r\nA  \r\n0123456789\r\n0\r\nX-Trailer: t1\r\nOther: t2\r\n\r\nNEXT";
  for (size_t piece : {1, 2, 3, 9, 1000}) {
    MemoryStream s = MemoryStream::split(input, piece);
    BufferedReader in(s, 16);
    Header trailer;
    ChunkedReader r(in, &trailer);
    auto [body, error] = drain(r);
    EXPECT_EQ(error, "");
    EXPECT_EQ(body, "hello 0123456789");
    EXPECT_TRUE(r.done());
    EXPECT_EQ(trailer.value("X-Trailer"), "t1");
    EXPECT_EQ(trailer.value("Other"), "t2");
    std::string next(4, '\0');
    for (size_t got = 0; got < 4;) {
      ssize_t n = in.read(next.data() + got, 4 - got);
      ASSERT_GT(n, 0);
      got += static_cast<size_t>(n);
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
  };
  const Case cases[] = {
      {"5\r\nhelloXX0\r\n\r\n", "malformed chunked encoding"},
      {"zz\r\n", "invalid byte in chunk length"},
      {"\r\n", "empty hex number for chunk length"},
      {"11111111111111111\r\n", "http chunk length too large"},
      {"5\r\nhel", "unexpected EOF"},
      {"5\r\nhello\r\n", "unexpected EOF"},
      {"0\r\nTrailer: x\r\n", "unexpected EOF"},
      {"0\r\nno colon\r\n\r\n", "malformed MIME header line: no colon"},
      {std::string(5000, '1'), "header line too long"},
      // A peer must not make us hold an unbounded trailer section.
      {"0\r\n" + hugeTrailers() + "\r\n", "http: trailer section too large"},
  };
  for (const Case& c : cases) {
    MemoryStream s(c.input);
    BufferedReader in(s);
    ChunkedReader r(in, nullptr);
    auto result = drain(r);
    EXPECT_EQ(result.second, c.error) << c.input.substr(0, 40);
    std::string again;
    EXPECT_EQ(r.read(result.first.data(), 0, &again), -1) << "a failure sticks";
    EXPECT_EQ(again, c.error);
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
  EXPECT_EQ(sink.written, "3\r\nabc\r\n64\r\n" + big + "\r\n0\r\nX-Sum: 42\r\n\r\n");

  MemoryStream back(sink.written);
  BufferedReader in(back);
  Header got;
  ChunkedReader r(in, &got);
  EXPECT_EQ(drain(r).first, "abc" + big);
  EXPECT_EQ(got.value("X-Sum"), "42");
}

TEST(LengthReader, StopsAtTheLengthAndReportsAShortBody) {
  MemoryStream s("0123456789");
  BufferedReader in(s);
  LengthReader r(in, 4);
  EXPECT_EQ(drain(r, 3).first, "0123");
  EXPECT_EQ(r.remaining(), 0);

  MemoryStream shortStream("01");
  BufferedReader in2(shortStream);
  LengthReader r2(in2, 4);
  auto [body, error] = drain(r2);
  EXPECT_EQ(body, "01");
  EXPECT_EQ(error, "unexpected EOF");
}

TEST(UntilCloseReader, ReadsToTheEnd) {
  MemoryStream s = MemoryStream::split(std::string(10000, 'q'), 333);
  BufferedReader in(s);
  UntilCloseReader r(in);
  EXPECT_EQ(drain(r, 4096).first.size(), 10000u);
}

TEST(BufferedWriter, FirstFailureSticks) {
  MemoryStream s("");
  BufferedWriter w(s, 8);
  ASSERT_TRUE(w.write("1234", 4));
  EXPECT_EQ(s.writes, 0u) << "small writes wait in the buffer";
  ASSERT_TRUE(w.write("5678901234", 10));
  EXPECT_EQ(s.written, "12345678");
  EXPECT_EQ(w.buffered(), 6u);
  s.failWrites = true;
  EXPECT_FALSE(w.flush());
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(w.error(), "write failed");
  s.failWrites = false;
  EXPECT_FALSE(w.write("x", 1));
}

}  // namespace
}  // namespace brindlow::http
