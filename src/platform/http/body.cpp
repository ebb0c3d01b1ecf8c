#include "platform/http/body.h"

#include <algorithm>
#include <cstdio>

#include "platform/http/message_head.h"

namespace brindlow::http {

namespace {

// A chunk-size line longer than this is malformed; real ones are short.
constexpr size_t kMaxChunkLine = 4096;
// Trailers from a peer are held whole: bound them like a request head.
constexpr size_t kMaxTrailerBytes = 1048576 + 4096;

}  // namespace

ssize_t LengthReader::read(void* buf, size_t len, std::string* error) {
  if (!error_.empty()) {
    if (error) *error = error_;
    return -1;
  }
  if (left_ <= 0 || len == 0) return 0;
  size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(len)));
  std::string text;
  ssize_t n = in_.read(buf, want, &text);
  if (n > 0) {
    left_ -= n;
    return n;
  }
  error_ = n == 0 ? "unexpected EOF" : text;
  if (error) *error = error_;
  return -1;
}

ssize_t UntilCloseReader::read(void* buf, size_t len, std::string* error) {
  if (done_ || len == 0) return 0;
  ssize_t n = in_.read(buf, len, error);
  if (n == 0) done_ = true;
  return n;
}

ssize_t ChunkedReader::fail(std::string text, std::string* error) {
  state_ = State::Failed;
  error_ = std::move(text);
  if (error) *error = error_;
  return -1;
}

bool ChunkedReader::readSize(std::string* error) {
  std::string line;
  ReadResult r = in_.readLine(line, kMaxChunkLine);
  if (!r.ok()) {
    if (r.status == ReadStatus::Failed) fail(r.text, error);
    else if (r.status == ReadStatus::TooLarge) fail("header line too long", error);
    else fail("unexpected EOF", error);
    return false;
  }
  std::string_view s = line;
  if (size_t semi = s.find(';'); semi != std::string_view::npos) s = s.substr(0, semi);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.empty()) return fail("empty hex number for chunk length", error), false;
  uint64_t size = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return fail("invalid byte in chunk length", error), false;
    if (i >= 16) return fail("http chunk length too large", error), false;
    size = size << 4 | static_cast<uint64_t>(d);
  }
  if (size > static_cast<uint64_t>(INT64_MAX)) return fail("http chunk length too large", error), false;
  left_ = size;
  if (size > 0) {
    state_ = State::Data;
    return true;
  }
  Header trailers;
  r = readHeaderSection(in_, trailers, kMaxTrailerBytes);
  if (!r.ok()) {
    if (r.status == ReadStatus::Failed) fail(r.text, error);
    else if (r.status == ReadStatus::Malformed) fail(r.text, error);
    else if (r.status == ReadStatus::TooLarge) fail("http: trailer section too large", error);
    else fail("unexpected EOF", error);
    return false;
  }
  if (trailer_)
    for (const auto& [name, value] : trailers.fields()) trailer_->add(name, value);
  state_ = State::Done;
  return true;
}

ssize_t ChunkedReader::read(void* buf, size_t len, std::string* error) {
  for (;;) {
    switch (state_) {
      case State::Failed:
        if (error) *error = error_;
        return -1;
      case State::Done:
        return 0;
      case State::Size:
        if (!readSize(error)) return -1;
        continue;
      case State::DataEnd: {
        // Chunk data is followed by CRLF exactly.
        char crlf[2];
        size_t got = 0;
        while (got < 2) {
          std::string text;
          ssize_t n = in_.read(crlf + got, 2 - got, &text);
          if (n < 0) return fail(text, error);
          if (n == 0) return fail("unexpected EOF", error);
          got += static_cast<size_t>(n);
        }
        if (crlf[0] != '\r' || crlf[1] != '\n') return fail("malformed chunked encoding", error);
        state_ = State::Size;
        continue;
      }
      case State::Data: {
        if (len == 0) return 0;
        size_t want = static_cast<size_t>(std::min<uint64_t>(left_, len));
        std::string text;
        ssize_t n = in_.read(buf, want, &text);
        if (n < 0) return fail(text, error);
        if (n == 0) return fail("unexpected EOF", error);
        left_ -= static_cast<uint64_t>(n);
        if (left_ == 0) state_ = State::DataEnd;
        return n;
      }
    }
  }
}

bool ChunkedWriter::write(const void* data, size_t len) {
  if (len == 0) return !out_.failed();
  char size[24];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", len);
  return out_.write(size, static_cast<size_t>(n)) && out_.write(data, len) && out_.write("\r\n", 2);
}

bool ChunkedWriter::finish(const Header& trailer) {
  std::string tail = "0\r\n";
  appendHeaderFields(tail, trailer);
  tail += "\r\n";
  return out_.write(tail);
}

}  // namespace brindlow::http
