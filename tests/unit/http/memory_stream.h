#pragma once
// A ByteStream over bytes in memory for codec tests: reads hand out the input
// in the given pieces (one piece per read at most), writes are collected.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/net/stream.h"

namespace brindlow::http::testing {

class MemoryStream : public net::ByteStream {
 public:
  explicit MemoryStream(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  explicit MemoryStream(const std::string& all) : pieces_{all} {}
  // The input cut into pieces of size bytes.
  static MemoryStream split(const std::string& all, size_t size) {
    std::vector<std::string> pieces;
    for (size_t i = 0; i < all.size(); i += size) pieces.push_back(all.substr(i, size));
    return MemoryStream(pieces);
  }

  Result<size_t> read(void* buf, size_t len) override {
    ++reads;
    maxAsked = std::max(maxAsked, len);
    while (index_ < pieces_.size() && offset_ == pieces_[index_].size()) ++index_, offset_ = 0;
    if (index_ == pieces_.size()) {
      if (failAtEnd) return Error("read failed");
      return size_t{0};
    }
    size_t n = std::min(len, pieces_[index_].size() - offset_);
    std::memcpy(buf, pieces_[index_].data() + offset_, n);
    offset_ += n;
    consumed += n;
    return n;
  }
  Result<void> writeAll(const void* buf, size_t len) override {
    if (failWrites) return Error("write failed");
    written.append(static_cast<const char*>(buf), len);
    ++writes;
    return {};
  }
  void closeWrite() override {}
  void interrupt() override {}
  void close() override {}
  int fd() const override { return -1; }
  std::string remoteAddress() const override { return "memory:0"; }

  std::string written;
  size_t consumed = 0;
  size_t reads = 0;
  size_t writes = 0;
  size_t maxAsked = 0;
  bool failAtEnd = false;
  bool failWrites = false;

 private:
  std::vector<std::string> pieces_;
  size_t index_ = 0;
  size_t offset_ = 0;
};

}  // namespace brindlow::http::testing
