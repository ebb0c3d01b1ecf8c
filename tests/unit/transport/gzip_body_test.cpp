#include "platform/transport/gzip_body.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

namespace brindlow::transport {
namespace {

std::string gzipBytes(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Hands out bytes in pieces of at most `piece`, then the end or an error.
class ScriptedBody : public ResponseBody {
 public:
  ScriptedBody(std::string data, size_t piece, std::string failAtEnd = "")
      : data_(std::move(data)), piece_(piece), failAtEnd_(std::move(failAtEnd)) {
    trailer_.add("X-Check", "yes");
  }
  ssize_t read(void* buf, size_t len, std::string* error) override {
    if (pos_ == data_.size()) {
      if (failAtEnd_.empty()) return 0;
      if (error) *error = failAtEnd_;
      return -1;
    }
    size_t n = std::min({len, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  const http::Header& trailer() const override { return trailer_; }

 private:
  std::string data_;
  size_t piece_;
  std::string failAtEnd_;
  size_t pos_ = 0;
  http::Header trailer_;
};

Result<std::string> readAll(ResponseBody& body, size_t piece) {
  std::string out;
  std::vector<char> buf(piece);
  for (;;) {
    std::string error;
    ssize_t n = body.read(buf.data(), buf.size(), &error);
    if (n < 0) return Error(error);
    if (n == 0) return out;
    out.append(buf.data(), static_cast<size_t>(n));
  }
}

TEST(GzipBody, Decodes) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919 % 1000) + ",";
  std::string gz = gzipBytes(text);
  struct Case {
    const char* name;
    std::string input;
    std::string want;
    size_t inPiece, outPiece;
  };
  const Case cases[] = {
      {"one member, large pieces", gz, text, 1 << 20, 1 << 20},
      {"one member, one byte at a time", gz, text, 1, 1},
      {"two members back to back", gz + gzipBytes("tail"), text + "tail", 4096, 1000},
      {"empty body", "", "", 10, 10},
      {"empty member", gzipBytes(""), "", 3, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = newGzipBody(std::make_unique<ScriptedBody>(c.input, c.inPiece));
    auto out = readAll(*body, c.outPiece);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out.value(), c.want);
    EXPECT_EQ(body->trailer().value("X-Check"), "yes");
  }
}

TEST(GzipBody, RefusesBadStreams) {
  std::string gz = gzipBytes("some text that is long enough to matter, some text that is long enough");
  std::string badCrc = gz;
  badCrc[badCrc.size() - 6] ^= 0x55;
  struct Case {
    const char* name;
    std::string input;
    std::string failAtEnd;
    std::string error;
  };
  const Case cases[] = {
      {"not gzip at all", "plain text, not compressed", "", "gzip: invalid header"},
      {"truncated", gz.substr(0, gz.size() / 2), "", "unexpected EOF"},
      {"checksum wrong", badCrc, "", "gzip: invalid checksum"},
      {"garbage after a member", gz + "xyz", "", "gzip: invalid header"},
      {"compressed body fails to read", gz.substr(0, 10), "stream reset", "stream reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = newGzipBody(std::make_unique<ScriptedBody>(c.input, 7, c.failAtEnd));
    auto out = readAll(*body, 64);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(std::string(out.error().message()), c.error);
    // The error stays.
    char b[8];
    std::string again;
    EXPECT_EQ(body->read(b, sizeof b, &again), -1);
    EXPECT_EQ(again, c.error);
  }
}

TEST(GzipBody, UndoRequestedGzip) {
  struct Case {
    const char* encoding;
    bool undone;
  };
  const Case cases[] = {{"gzip", true}, {"GZIP", true}, {"br", false}, {nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding ? c.encoding : "(none)");
    Response r;
    std::string payload = c.undone ? gzipBytes("hello") : "hello";
    if (c.encoding) r.header.add("Content-Encoding", c.encoding);
    r.header.add("Content-Length", std::to_string(payload.size()));
    r.contentLength = static_cast<int64_t>(payload.size());
    r.body = std::make_unique<ScriptedBody>(payload, 100);
    undoRequestedGzip(r);
    EXPECT_EQ(r.uncompressed, c.undone);
    EXPECT_EQ(r.header.has("Content-Encoding"), !c.undone && c.encoding);
    EXPECT_EQ(r.header.has("Content-Length"), !c.undone);
    EXPECT_EQ(r.contentLength, c.undone ? -1 : static_cast<int64_t>(payload.size()));
    EXPECT_EQ(readAll(*r.body, 100).value(), "hello");
  }
}

TEST(GzipBody, ShouldRequestGzip) {
  struct Case {
    const char* method;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"GET", nullptr, true},           {"POST", nullptr, true},     {"HEAD", nullptr, false},
      {"GET", "Accept-Encoding", false}, {"GET", "Range", false},
  };
  for (const Case& c : cases) {
    http::Header h;
    if (c.name) h.add(c.name, "x");
    EXPECT_EQ(shouldRequestGzip(c.method, h), c.want) << c.method << " " << (c.name ? c.name : "");
  }
}

}  // namespace
}  // namespace brindlow::transport
