/*
 * Table-driven checks of the message head parsers. Request lines are split into method, target and
 * version, and status lines are parsed with an error message that quotes the faulty part. Header
 * sections are read from a BufferedReader under any split of the input, with their failure codes
 * and size limits. Further checks cover the byte classes allowed in names, values and Host, and
 * how appendHeaderFields keeps a value from opening a new field line.
 */
#include "platform/http/message_head.h"

#include <gtest/gtest.h>

#include "unit/http/memory_stream.h"

namespace brindlow::http {
namespace {

using testing::MemoryStream;

TEST(RequestLine, Parses) {
  struct Case {
    const char* line;
    bool ok;
    const char* method;
    const char* target;
    int major, minor;
  };
  // Rows with ok false are skipped after the parse check, so their other fields are not compared.
  // The accepted rows include HTTP/1.2 and HTTP/2.0, and rejected rows cover a two-digit minor, a
  // missing dot, a lower-case name, a trailing space, extra words, a tab separator, an empty
  // method and a bad method byte.
  const Case cases[] = {
      {"GET / HTTP/1.1", true, "GET", "/", 1, 1},
      {"POST /a?b=c HTTP/1.0", true, "POST", "/a?b=c", 1, 0},
      {"PRI * HTTP/2.0", true, "PRI", "*", 2, 0},
      {"GET / HTTP/1.2", true, "GET", "/", 1, 2},
      {"GET http://x/y HTTP/1.1", true, "GET", "http://x/y", 1, 1},
      {"GET  HTTP/1.1", true, "GET", "", 1, 1},  // empty target: the target parse rejects it
      {"GET / HTTP/1.10", false, "", "", 0, 0},
      {"GET / HTTP/11", false, "", "", 0, 0},
      {"GET / http/1.1", false, "", "", 0, 0},
      {"GET / HTTP/1.1 ", false, "", "", 0, 0},
      {"GET / a HTTP/1.1", false, "", "", 0, 0},
      {"GET /", false, "", "", 0, 0},
      {"", false, "", "", 0, 0},
      {" / HTTP/1.1", false, "", "", 0, 0},
      {"G(T / HTTP/1.1", false, "", "", 0, 0},
      {"GET\t/ HTTP/1.1", false, "", "", 0, 0},
  };
  for (const Case& c : cases) {
    RequestLine rl;
    ASSERT_EQ(parseRequestLine(c.line, rl), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(rl.method, c.method);
    EXPECT_EQ(rl.target, c.target);
    EXPECT_EQ(rl.major, c.major);
    EXPECT_EQ(rl.minor, c.minor);
  }
}

TEST(StatusLine, ParsesAndNamesTheFault) {
  struct Case {
    const char* line;
    const char* error;
    int code;
    const char* status;
  };
  // An empty error marks a row that must parse, and the other rows give the exact message quoting
  // the offending part. Extra spaces before the code are accepted, and status keeps code and
  // reason together.
  const Case cases[] = {
      {"HTTP/1.1 200 OK", "", 200, "200 OK"},
      {"HTTP/1.0 404 Not Found", "", 404, "404 Not Found"},
      {"HTTP/1.1 204", "", 204, "204"},
      {"HTTP/1.1   301 Moved", "", 301, "301 Moved"},
      {"HTTP/1.1 599 Custom reason here", "", 599, "599 Custom reason here"},
      {"HTTP/1.1", "malformed HTTP response \"HTTP/1.1\"", 0, ""},
      {"HTTP/1.1 20 OK", "malformed HTTP status code \"20\"", 0, ""},
      {"HTTP/1.1 2000 OK", "malformed HTTP status code \"2000\"", 0, ""},
      {"HTTP/1.1 abc OK", "malformed HTTP status code \"abc\"", 0, ""},
      {"HTTP/9 200 OK", "malformed HTTP version \"HTTP/9\"", 0, ""},
  };
  for (const Case& c : cases) {
    StatusLine sl;
    auto parsed = parseStatusLine(c.line, sl);
    // Mapping success to the empty string lets one comparison check both a parse that should fail
    // and one that should pass.
    EXPECT_EQ(parsed.ok() ? "" : parsed.error().message(), std::string(c.error)) << c.line;
    if (*c.error) {
      EXPECT_EQ(parsed.code(), ErrorCode::Malformed);
      continue;
    }
    EXPECT_EQ(sl.code, c.code);
    EXPECT_EQ(sl.status, c.status);
  }
}

TEST(HeaderSection, ReadsFieldsInOrderWhateverThePieces) {
  // The input mixes repeats of a name in different case, a value folded over two continuation
  // lines, an empty value, padded spaces and body bytes after the blank line. The fold joins "a",
  // "b " and "c" with single spaces into "a b c".
  const std::string input =
      "host: example\r\nX-Multi: 1\r\nx-multi:2\r\nFolded: a\r\n  b \r\n\tc\r\nEmpty:\r\n"
      "Spaced:   v  \r\n\r\nBODY";
  // Piece size 1 splits every CRLF, while 1000 delivers everything, body included, in one read.
  for (size_t piece : {1, 5, 1000}) {
    MemoryStream s = MemoryStream::split(input, piece);
    BufferedReader r(s);
    Header h;
    ASSERT_TRUE(readHeaderSection(r, h).ok());
    EXPECT_EQ(h.value("Host"), "example");
    EXPECT_EQ(h.values("X-Multi"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(h.value("Folded"), "a b c");
    EXPECT_TRUE(h.has("Empty"));
    EXPECT_EQ(h.value("Spaced"), "v");
    EXPECT_EQ(h.fields()[0].first, "Host") << "names come in canonical case";
    // The four body bytes must still be readable afterwards, so reading the section leaves bytes
    // past the blank line in the reader.
    std::string rest(4, '\0');
    // A read may return fewer bytes than asked, so the loop keeps reading until all four arrive.
    for (size_t got = 0; got < 4;) {
      auto n = r.read(rest.data() + got, 4 - got);
      ASSERT_TRUE(n.ok() && *n > 0);
      got += *n;
    }
    EXPECT_EQ(rest, "BODY");
  }
}

TEST(HeaderSection, Failures) {
  struct Case {
    std::string input;
    size_t limit;
    std::optional<ErrorCode> code;  // none: read cleanly
  };
  // "A: b\r\n\r\n" is 8 bytes counting both CRLFs, so a limit of 8 reads it and 7 gives TooLarge.
  // A whitespace-led line before any field has nothing to fold into and is Malformed.
  const Case cases[] = {
      {"NoColon\r\n\r\n", 0, ErrorCode::Malformed},
      {" Leading: fold\r\n\r\n", 0, ErrorCode::Malformed},
      {"A: b\r\n", 0, ErrorCode::UnexpectedEnd},
      {"", 0, ErrorCode::UnexpectedEnd},
      {"A: b\r\n\r\n", 8, std::nullopt},
      {"A: b\r\n\r\n", 7, ErrorCode::TooLarge},
      {"A: bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\r\n\r\n", 10, ErrorCode::TooLarge},
  };
  for (const Case& c : cases) {
    MemoryStream s(c.input);
    BufferedReader r(s);
    Header h;
    auto read = readHeaderSection(r, h, c.limit);
    EXPECT_EQ(read.ok(), !c.code) << c.input;
    // The code is compared only when both sides expect a failure; a mismatch in ok is already
    // reported above.
    if (c.code && !read.ok()) {
      EXPECT_EQ(read.code(), *c.code) << c.input;
    }
  }
}

TEST(HeaderSection, KeepsOddNamesForTheCallerToJudge) {
  // The reader keeps a name with @, an empty name and a value with a control byte, and the
  // validators then reject each one.
  MemoryStream s("Bad@Name: x\r\n: empty\r\nv: a\x01z\r\n\r\n");
  BufferedReader r(s);
  Header h;
  ASSERT_TRUE(readHeaderSection(r, h).ok());
  ASSERT_EQ(h.size(), 3u);
  EXPECT_FALSE(validHeaderName(h.fields()[0].first));
  EXPECT_FALSE(validHeaderName(h.fields()[1].first));
  EXPECT_FALSE(validHeaderValue(h.fields()[2].second));
}

TEST(FieldBytes, Classes) {
  EXPECT_TRUE(validHeaderName("X-Custom_1.~"));
  EXPECT_FALSE(validHeaderName("a b"));
  EXPECT_FALSE(validHeaderName(""));
  // Values allow tab and bytes from 0x80 up but not DEL or NUL; the NUL case passes an explicit
  // length because a C string would end before it.
  EXPECT_TRUE(validHeaderValue("tab\tand \x80 high"));
  EXPECT_FALSE(validHeaderValue("del\x7f"));
  EXPECT_FALSE(validHeaderValue(std::string("nul\0", 4)));
  // An empty Host passes, and so do brackets, colon, and the listed punctuation and %, while
  // space, slash and @ are refused.
  EXPECT_TRUE(validHostValue(""));
  EXPECT_TRUE(validHostValue("[::1]:8080"));
  EXPECT_TRUE(validHostValue("a.b-c_d~!$&'()*+,;=%"));
  EXPECT_FALSE(validHostValue("a b"));
  EXPECT_FALSE(validHostValue("a/b"));
  EXPECT_FALSE(validHostValue("a@b"));
}

TEST(HeaderFields, AppendNeverLetsAValueStartAField) {
  Header h;
  h.add("A", "1");
  h.add("Evil", "x\r\nInjected: y");
  std::string out;
  appendHeaderFields(out, h);
  // The CR and LF in the value are written as spaces, so "Injected: y" stays inside the Evil line
  // instead of becoming its own field.
  EXPECT_EQ(out, "A: 1\r\nEvil: x  Injected: y\r\n");
}

}  // namespace
}  // namespace brindlow::http
