#include "platform/transport/gzip_body.h"

#include <gtest/gtest.h>

#include "unit/transport/exchange_helpers.h"

namespace brindlow::transport {
namespace {

using testpeers::gzipOf;
using testpeers::readAll;

// An answer body from fixed bytes, handed out in small pieces.
class FixedBody : public ResponseBody {
 public:
  explicit FixedBody(std::string data, size_t piece = 7) : data_(std::move(data)), piece_(piece) {
    trailer_.add("X-Trailer", "t");
  }
  Result<size_t> read(void* buf, size_t len) override {
    size_t n = std::min({len, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  const http::Header& trailer() const override { return trailer_; }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
  http::Header trailer_;
};

TEST(GzipBody, Decoding) {
  const std::string text = "The quick brown fox jumps over the lazy dog. ";
  std::string big;
  for (int i = 0; i < 5000; ++i) big += text + std::to_string(i);
  const std::string packed = gzipOf(big);
  struct Case {
    const char* name;
    std::string input;
    std::string output;
    const char* error;
  };
  const Case cases[] = {
      {"one member", packed, big, ""},
      {"two members", gzipOf("first ") + gzipOf("second"), "first second", ""},
      {"empty body", "", "", ""},
      {"truncated", packed.substr(0, packed.size() / 2), big, "unexpected EOF"},
      {"not gzip", "plain text, not compressed", "", "gzip: invalid header"},
      {"checksum broken", packed.substr(0, packed.size() - 8) + std::string(8, '\x01'), big, "gzip: invalid checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = newGzipBody(std::make_unique<FixedBody>(c.input));
    std::string error;
    std::string out = readAll(*body, &error);
    EXPECT_EQ(error, c.error);
    if (*c.error == 0 || std::string(c.error) == "gzip: invalid checksum") {
      EXPECT_TRUE(out == c.output) << out.size() << " bytes";
    } else {
      // A good prefix at most.
      EXPECT_TRUE(out.size() < c.output.size() || c.output.empty()) << out.size() << " bytes";
      EXPECT_TRUE(c.output.compare(0, out.size(), out) == 0);
    }
    EXPECT_EQ(body->trailer().value("X-Trailer"), "t");
  }
}

TEST(GzipBody, RequestAndUndoRules) {
  http::Header none;
  http::Header withEncoding;
  withEncoding.add("Accept-Encoding", "br");
  http::Header withRange;
  withRange.add("Range", "bytes=0-9");
  EXPECT_TRUE(shouldRequestGzip("GET", none));
  EXPECT_TRUE(shouldRequestGzip("POST", none));
  EXPECT_FALSE(shouldRequestGzip("HEAD", none));
  EXPECT_FALSE(shouldRequestGzip("GET", withEncoding));
  EXPECT_FALSE(shouldRequestGzip("GET", withRange));

  for (const char* coding : {"gzip", "GZip", "br", ""}) {
    SCOPED_TRACE(coding);
    Response r;
    r.contentLength = 10;
    r.header.add("Content-Length", "10");
    if (*coding) r.header.add("Content-Encoding", coding);
    r.body = std::make_unique<FixedBody>(gzipOf("payload"));
    undoRequestedGzip(r);
    bool undone = std::string(coding) == "gzip" || std::string(coding) == "GZip";
    EXPECT_EQ(r.uncompressed, undone);
    EXPECT_EQ(r.header.has("Content-Encoding"), !undone && *coding);
    EXPECT_EQ(r.header.has("Content-Length"), !undone);
    EXPECT_EQ(r.contentLength, undone ? -1 : 10);
    if (undone) {
      EXPECT_EQ(readAll(*r.body), "payload");
    }
  }
}

}  // namespace
}  // namespace brindlow::transport
