/*
 * Decodes gzip response bodies as they are read and undoes gzip encoding that was requested on the
 * caller's behalf. GzipBody pulls compressed input from the inner body in 32 KiB chunks into zlib
 * and returns decoded bytes on each read. The first error is stored and returned by every later
 * read. shouldRequestGzip decides whether gzip may be asked for, and undoRequestedGzip strips the
 * encoding headers and wraps the body.
 */
#include "platform/transport/gzip_body.h"

#include <zlib.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>

namespace brindlow::transport {

using http::equalFold;

namespace {

class GzipBody : public ResponseBody {
 public:
  explicit GzipBody(std::unique_ptr<ResponseBody> inner) : inner_(std::move(inner)), in_(new Bytef[kInput]) {
    // 16 + MAX_WBITS: gzip framing (RFC 1952) with its CRC and length checked.
    ready_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipBody() override {
    if (ready_) inflateEnd(&z_);
  }

  Result<size_t> read(void* buf, size_t len) override {
    if (error_) return *error_;
    // A failed inflateInit2 is reported on the first read, not at construction.
    if (!ready_) return fail(Error("gzip: cannot start the decoder"));
    if (len == 0) return size_t{0};
    // avail_out is a uInt, so one read asks zlib for at most 1 GiB.
    if (len > kMaxOut) len = kMaxOut;
    for (;;) {
      if (z_.avail_in == 0 && !inputEnded_) {
        auto n = inner_->read(in_.get(), kInput);
        if (!n) {
          // An inner error with empty text gets a gzip message, keeping its code.
          if (*n.error().message() == '\0') return fail(Error(n.code(), "gzip: reading the compressed body failed"));
          return fail(n.error());
        }
        if (*n == 0) {
          inputEnded_ = true;
        } else {
          z_.next_in = in_.get();
          z_.avail_in = static_cast<uInt>(*n);
        }
      }
      if (z_.avail_in == 0 && inputEnded_) {
        // The input may end only where a member ended (or before any).
        if (atMemberBoundary_) return size_t{0};
        return fail(Error(ErrorCode::UnexpectedEnd, "unexpected EOF"));
      }
      // The first member uses the state from inflateInit2. Each later member needs a reset.
      if (atMemberBoundary_ && started_) inflateReset(&z_);  // RFC 1952 2.2: members may follow each other
      atMemberBoundary_ = false;
      started_ = true;
      z_.next_out = static_cast<Bytef*>(buf);
      z_.avail_out = static_cast<uInt>(len);
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t produced = len - z_.avail_out;
      if (rc == Z_STREAM_END) {
        atMemberBoundary_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        error_ = Error(ErrorCode::Malformed, decodeError(rc));
        if (produced > 0) return produced;  // the good bytes first
        return *error_;
      }
      // When nothing was produced (zlib needs more input, or Z_BUF_ERROR reports no progress), the
      // loop reads more instead of returning 0, which would mean end of body.
      if (produced > 0) return produced;
    }
  }

  const http::Header& trailer() const override { return inner_->trailer(); }

 private:
  static constexpr size_t kInput = 32 * 1024;
  static constexpr size_t kMaxOut = 1u << 30;

  std::string decodeError(int rc) const {
    if (rc == Z_DATA_ERROR) {
      std::string msg = z_.msg ? z_.msg : "invalid data";
      if (msg == "incorrect header check" || msg == "unknown compression method") return "gzip: invalid header";
      if (msg == "incorrect data check" || msg == "incorrect length check") return "gzip: invalid checksum";
      return "flate: " + msg;
    }
    if (rc == Z_MEM_ERROR) return "gzip: out of memory";
    return "gzip: decoding failed";
  }

  Error fail(Error error) {
    error_ = error;
    return error;
  }

  std::unique_ptr<ResponseBody> inner_;
  std::unique_ptr<Bytef[]> in_;
  z_stream z_{};
  bool ready_ = false;
  bool inputEnded_ = false;
  bool atMemberBoundary_ = true;
  bool started_ = false;
  std::optional<Error> error_;  // repeated by every later read
};

}  // namespace

bool shouldRequestGzip(std::string_view method, const http::Header& header) {
  // A caller's own Accept-Encoding, a HEAD request or a Range request means gzip is not requested.
  return method != "HEAD" && !header.has("Accept-Encoding") && !header.has("Range");
}

std::unique_ptr<ResponseBody> newGzipBody(std::unique_ptr<ResponseBody> body) {
  return std::make_unique<GzipBody>(std::move(body));
}

void undoRequestedGzip(Response& response) {
  const std::string* encoding = response.header.get("Content-Encoding");
  if (!encoding || !equalFold(*encoding, "gzip")) return;
  response.header.del("Content-Encoding");
  // The length counted compressed bytes. -1 marks the decoded length as unknown.
  response.header.del("Content-Length");
  response.contentLength = -1;
  response.uncompressed = true;
  response.body = newGzipBody(std::move(response.body));
}

}  // namespace brindlow::transport
