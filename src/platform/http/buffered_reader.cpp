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

ssize_t BufferedReader::readStream(std::string* error) {
  if (!buf_) buf_.reset(new char[size_]);
  if (start_ == end_) start_ = end_ = 0;
  if (start_ > 0 && end_ == size_) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  size_t want = size_ - end_;
  if (budget_ != kNoBudget) {
    if (budget_ == 0) {
      budgetSpent_ = true;
      return 0;
    }
    want = std::min<size_t>(want, static_cast<size_t>(budget_));
  }
  ssize_t n = stream_.read(buf_.get() + end_, want, error);
  if (n > 0) {
    if (record_) record_->append(buf_.get() + end_, static_cast<size_t>(n));
    end_ += static_cast<size_t>(n);
    if (budget_ != kNoBudget) budget_ -= n;
  }
  return n;
}

ssize_t BufferedReader::fill(std::string* error) {
  if (start_ < end_) return static_cast<ssize_t>(end_ - start_);
  ssize_t n = readStream(error);
  return n;
}

ReadResult BufferedReader::readLine(std::string& line, size_t maxLength, size_t* rawLength) {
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
      if (rawLength) *rawLength = line.size() + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (maxLength > 0 && line.size() > maxLength) return {ReadStatus::TooLarge, "line too long"};
      return {};
    }
    // One more byte than the limit may be the CR before the LF.
    if (maxLength > 0 && line.size() > maxLength + 1) return {ReadStatus::TooLarge, "line too long"};
    std::string error;
    ssize_t n = readStream(&error);
    if (n > 0) continue;
    if (n < 0) return {ReadStatus::Failed, error};
    if (budgetSpent_) return {ReadStatus::TooLarge, "budget spent"};
    return {any ? ReadStatus::UnexpectedEnd : ReadStatus::End, any ? "unexpected EOF" : "EOF"};
  }
}

ssize_t BufferedReader::read(void* buf, size_t len, std::string* error) {
  if (len == 0) return 0;
  if (start_ == end_) {
    // Large reads go straight to the stream; no point copying twice.
    if (len >= size_) {
      size_t want = len;
      if (budget_ != kNoBudget) {
        if (budget_ == 0) {
          budgetSpent_ = true;
          return 0;
        }
        want = std::min<size_t>(want, static_cast<size_t>(budget_));
      }
      ssize_t n = stream_.read(buf, want, error);
      if (n > 0 && budget_ != kNoBudget) budget_ -= n;
      if (n > 0 && record_) record_->append(static_cast<const char*>(buf), static_cast<size_t>(n));
      return n;
    }
    ssize_t n = readStream(error);
    if (n <= 0) return n;
  }
  size_t n = std::min(len, end_ - start_);
  std::memcpy(buf, buf_.get() + start_, n);
  start_ += n;
  return static_cast<ssize_t>(n);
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
