#pragma once
// Requests, bodies and gzip for transport tests.

#include <dirent.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/transport/round_tripper.h"
#include "unit/transport/peers.h"
#include "unit/eventually.h"

namespace brindlow::testpeers {

inline transport::OutboundRequest makeRequest(const std::string& method, const std::string& scheme,
                                              const std::string& host, const std::string& path = "/",
                                              const std::string& query = "") {
  transport::OutboundRequest r;
  r.method = method;
  r.scheme = scheme;
  r.host = host;
  r.hostHeader = host;
  r.path = path;
  r.rawQuery = query;
  return r;
}

// A request body handed out in pieces of at most piece bytes.
class StringBody : public http::BodyReader {
 public:
  explicit StringBody(std::string data, size_t piece = 1 << 20) : data_(std::move(data)), piece_(piece) {}
  Result<size_t> read(void* buf, size_t len) override {
    ++reads_;
    if (failAt_ >= 0 && static_cast<int64_t>(pos_) >= failAt_) return Error("client went away");
    size_t n = std::min({len, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Fails every read once offset bytes have been handed out.
  void failAt(int64_t offset) { failAt_ = offset; }
  int reads() const { return reads_.load(); }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
  int64_t failAt_ = -1;
  std::atomic<int> reads_{0};
};

// The whole body, or what came before a failure (its text in *error).
inline std::string readAll(http::BodyReader& body, std::string* error = nullptr) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = body.read(buf, sizeof buf);
    if (n && *n > 0) {
      out.append(buf, *n);
      continue;
    }
    if (!n && error) *error = *n.error().message() ? n.error().message() : "<failed without text>";
    return out;
  }
}

// The body's first n bytes (fewer when it ends or fails sooner), without
// the read that would find its end: the caller makes that one when it
// wants the exchange over.
inline std::string readFirst(http::BodyReader& body, size_t n) {
  std::string out;
  char buf[16384];
  while (out.size() < n) {
    auto got = body.read(buf, std::min(sizeof buf, n - out.size()));
    if (!got || *got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

inline std::string gzipOf(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Open descriptors of this process, to catch leaks.
inline int openDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

}  // namespace brindlow::testpeers
