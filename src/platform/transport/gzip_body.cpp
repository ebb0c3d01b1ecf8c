#include "platform/transport/gzip_body.h"

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace brindlow::transport {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

class GzipBody : public ResponseBody {
 public:
  explicit GzipBody(std::unique_ptr<ResponseBody> inner) : inner_(std::move(inner)), in_(kInputSize) {
    // 16 + MAX_WBITS: gzip framing only, with its header and CRC checked.
    ready_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipBody() override {
    if (ready_) inflateEnd(&z_);
  }

  ssize_t read(void* buf, size_t len, std::string* error) override {
    if (!error_.empty()) return fail(error);
    if (!ready_) {
      error_ = "gzip: cannot start the decoder";
      return fail(error);
    }
    if (len == 0) return 0;
    for (;;) {
      if (z_.avail_in == 0 && !inputEnded_) {
        std::string readError;
        ssize_t n = inner_->read(in_.data(), in_.size(), &readError);
        if (n < 0) {
          error_ = readError.empty() ? "gzip: reading the compressed body failed" : readError;
          return fail(error);
        }
        if (n == 0) {
          inputEnded_ = true;
        } else {
          z_.next_in = in_.data();
          z_.avail_in = static_cast<uInt>(n);
        }
      }
      if (z_.avail_in == 0 && inputEnded_) {
        // The end of the input is a clean end only between members.
        if (betweenMembers_) return 0;
        error_ = "unexpected EOF";
        return fail(error);
      }
      if (betweenMembers_) {
        // More bytes after a complete member: another member must follow.
        inflateReset(&z_);
        betweenMembers_ = false;
      }
      z_.next_out = static_cast<Bytef*>(buf);
      z_.avail_out = static_cast<uInt>(len > kMaxOutput ? kMaxOutput : len);
      uInt before = z_.avail_out;
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t produced = before - z_.avail_out;
      if (rc == Z_STREAM_END) {
        betweenMembers_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        error_ = decodeError(rc);
        // Bytes decoded before the fault are still handed out first.
        if (produced > 0) return static_cast<ssize_t>(produced);
        return fail(error);
      }
      if (produced > 0) return static_cast<ssize_t>(produced);
    }
  }

  const http::Header& trailer() const override { return inner_->trailer(); }

 private:
  static constexpr size_t kInputSize = 32 * 1024;
  static constexpr size_t kMaxOutput = 1u << 30;

  std::string decodeError(int rc) const {
    if (rc == Z_DATA_ERROR) {
      std::string msg = z_.msg ? z_.msg : "corrupt input";
      if (msg == "incorrect header check" || msg == "unknown compression method")
        return "gzip: invalid header";
      if (msg == "incorrect data check" || msg == "incorrect length check") return "gzip: invalid checksum";
      return "gzip: " + msg;
    }
    if (rc == Z_MEM_ERROR) return "gzip: out of memory";
    return "gzip: decoding failed";
  }

  ssize_t fail(std::string* error) {
    if (error) *error = error_;
    return -1;
  }

  std::unique_ptr<ResponseBody> inner_;
  std::vector<Bytef> in_;
  z_stream z_{};
  bool ready_ = false;
  bool inputEnded_ = false;
  // True before the first byte and after each complete member.
  bool betweenMembers_ = true;
  std::string error_;
};

}  // namespace

bool shouldRequestGzip(std::string_view method, const http::Header& header) {
  return !header.has("Accept-Encoding") && !header.has("Range") && method != "HEAD";
}

std::unique_ptr<ResponseBody> newGzipBody(std::unique_ptr<ResponseBody> body) {
  return std::make_unique<GzipBody>(std::move(body));
}

void undoRequestedGzip(Response& response) {
  const std::string* encoding = response.header.get("Content-Encoding");
  if (!encoding || !equalFold(*encoding, "gzip")) return;
  response.header.del("Content-Encoding");
  response.header.del("Content-Length");
  response.contentLength = -1;
  response.uncompressed = true;
  response.body = newGzipBody(std::move(response.body));
}

}  // namespace brindlow::transport
