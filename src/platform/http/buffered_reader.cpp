/*
 * Keeps one buffer of size_ bytes holding unread bytes between start_ and end_. It is allocated at
 * the first stream read and handed back by releaseIfEmpty. Every stream read, through readStream
 * or read's direct path, is capped by the budget, lowers it and is copied into record_ when that
 * is set. readLine and read consume buffered bytes first and read the stream only for more.
 */
#include "platform/http/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace brindlow::http {

BufferedReader::BufferedReader(net::ByteStream& stream, size_t bufferSize)
    : stream_(stream), size_(bufferSize) {}

void BufferedReader::setBudget(int64_t bytes) {
  budget_ = bytes;
  budgetSpent_ = false;
}

Result<size_t> BufferedReader::readStream() {
  if (!buf_) buf_.reset(new char[size_]);
  // An empty buffer is rewound for free. A partly read one is compacted only once its tail is
  // full: with size 4096, start 4000 and end 4096, 96 bytes move to the front and end becomes 96.
  if (start_ == end_) start_ = end_ = 0;
  if (start_ > 0 && end_ == size_) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  size_t want = size_ - end_;
  if (budget_ != kNoBudget) {
    // A budget of 0 returns 0 like the end of the stream, and budgetSpent_ tells callers it was
    // the budget.
    if (budget_ == 0) {
      budgetSpent_ = true;
      return size_t{0};
    }
    want = std::min<size_t>(want, static_cast<size_t>(budget_));
  }
  auto n = stream_.read(buf_.get() + end_, want);
  if (n && *n > 0) {
    if (record_) record_->append(buf_.get() + end_, *n);
    end_ += *n;
    if (budget_ != kNoBudget) budget_ -= static_cast<int64_t>(*n);
  }
  return n;
}

Result<size_t> BufferedReader::fill() {
  if (start_ < end_) return end_ - start_;
  return readStream();
}

Result<void> BufferedReader::readLine(std::string& line, size_t maxLength, size_t* rawLength) {
  line.clear();
  bool any = false;
  for (;;) {
    const char* begin = buf_.get() + start_;
    const void* lf = end_ > start_ ? std::memchr(begin, '\n', end_ - start_) : nullptr;
    size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - begin) : end_ - start_;
    if (take > 0) any = true;
    line.append(begin, take);
    start_ += take;
    if (lf) {
      ++start_;
      // Counted before the CR is dropped: "GET /\r\n" gives line "GET /" and rawLength 7.
      if (rawLength) *rawLength = line.size() + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (maxLength > 0 && line.size() > maxLength) return Error(ErrorCode::TooLarge, "line too long");
      return {};
    }
    // One more byte than the limit may be the CR before the LF.
    if (maxLength > 0 && line.size() > maxLength + 1) return Error(ErrorCode::TooLarge, "line too long");
    auto n = readStream();
    if (!n) return n.error();
    if (*n > 0) continue;
    if (budgetSpent_) return Error(ErrorCode::TooLarge, "budget spent");
    // any tells a stream that ended inside a line apart from one that ended between lines.
    if (any) return Error(ErrorCode::UnexpectedEnd, "unexpected EOF");
    return Error(ErrorCode::End, "EOF");
  }
}

Result<size_t> BufferedReader::read(void* buf, size_t len) {
  if (len == 0) return size_t{0};
  if (start_ == end_) {
    // Large reads go straight to the stream; no point copying twice.
    if (len >= size_) {
      size_t want = len;
      if (budget_ != kNoBudget) {
        if (budget_ == 0) {
          budgetSpent_ = true;
          return size_t{0};
        }
        want = std::min<size_t>(want, static_cast<size_t>(budget_));
      }
      auto n = stream_.read(buf, want);
      if (n && *n > 0) {
        if (budget_ != kNoBudget) budget_ -= static_cast<int64_t>(*n);
        if (record_) record_->append(static_cast<const char*>(buf), *n);
      }
      return n;
    }
    auto n = readStream();
    if (!n || *n == 0) return n;
  }
  size_t n = std::min(len, end_ - start_);
  std::memcpy(buf, buf_.get() + start_, n);
  start_ += n;
  return n;
}

void BufferedReader::discard(size_t n) { start_ += std::min(n, end_ - start_); }

void BufferedReader::releaseIfEmpty() {
  if (start_ != end_) return;
  buf_.reset();
  start_ = end_ = 0;
}

std::string BufferedReader::takeBuffered() {
  std::string out(buffered());
  start_ = end_ = 0;
  return out;
}

}  // namespace brindlow::http
