/*
 * Decodes HTTP/1.1 message bodies from a BufferedReader and writes chunked ones to a
 * BufferedWriter. ChunkedReader moves through Size, Data, DataEnd and back to Size, ending in Done
 * after the zero-size chunk and its trailers, or in Failed. Its read loops through the states
 * until it has bytes, the end or a failure, and stored errors make every later read return the
 * same one.
 */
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

Error unexpectedEnd() { return Error(ErrorCode::UnexpectedEnd, "unexpected EOF"); }

}  // namespace

Result<size_t> LengthReader::read(void* buf, size_t len) {
  if (error_) return *error_;
  if (left_ <= 0 || len == 0) return size_t{0};
  // Asks for no more than is left: with 10 bytes left and len 4096, only 10 are requested, so
  // bytes after the body stay buffered.
  size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(len)));
  auto n = in_.read(buf, want);
  if (n && *n > 0) {
    left_ -= static_cast<int64_t>(*n);
    return n;
  }
  // A 0 read before the declared length is used up means the stream ended early. The error is kept
  // so later reads return it at once.
  error_ = n ? unexpectedEnd() : n.error();
  return *error_;
}

size_t LengthReader::available() {
  if (error_ || left_ <= 0) return 0;
  return static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(in_.buffered().size())));
}

Result<size_t> UntilCloseReader::read(void* buf, size_t len) {
  if (done_ || len == 0) return size_t{0};
  auto n = in_.read(buf, len);
  if (n && *n == 0) done_ = true;
  return n;
}

Error ChunkedReader::fail(Error error) {
  state_ = State::Failed;
  error_ = error;
  return error;
}

Result<void> ChunkedReader::readSize() {
  auto malformed = [this](const char* text) { return fail(Error(ErrorCode::Malformed, text)); };
  std::string line;
  if (auto r = in_.readLine(line, kMaxChunkLine); !r) {
    if (r.code() == ErrorCode::TooLarge) return fail(Error(ErrorCode::TooLarge, "header line too long"));
    if (r.code() == ErrorCode::End || r.code() == ErrorCode::UnexpectedEnd) return fail(unexpectedEnd());
    return fail(r.error());
  }
  std::string_view s = line;
  // Chunk extensions after ';' and the blanks before them are ignored. Leading blanks are not
  // ignored and fail as an invalid byte.
  if (size_t semi = s.find(';'); semi != std::string_view::npos) s = s.substr(0, semi);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.empty()) return malformed("empty hex number for chunk length");
  uint64_t size = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return malformed("invalid byte in chunk length");
    // Checked before shifting, so at most 16 digits are taken, leading zeros included, and size
    // cannot overflow 64 bits. The next check keeps it within int64_t.
    if (i >= 16) return malformed("http chunk length too large");
    size = size << 4 | static_cast<uint64_t>(d);
  }
  if (size > static_cast<uint64_t>(INT64_MAX)) return malformed("http chunk length too large");
  left_ = size;
  if (size > 0) {
    state_ = State::Data;
    return {};
  }
  // A zero size is the last chunk, so the trailer section follows and is parsed as a header
  // section.
  Header trailers;
  if (auto r = readHeaderSection(in_, trailers, kMaxTrailerBytes); !r) {
    if (r.code() == ErrorCode::TooLarge) return fail(Error(ErrorCode::TooLarge, "http: trailer section too large"));
    if (r.code() == ErrorCode::End || r.code() == ErrorCode::UnexpectedEnd) return fail(unexpectedEnd());
    return fail(r.error());
  }
  if (trailer_)
    for (const auto& [name, value] : trailers.fields()) trailer_->add(name, value);
  state_ = State::Done;
  return {};
}

Result<size_t> ChunkedReader::read(void* buf, size_t len) {
  for (;;) {
    switch (state_) {
      case State::Failed:
        return *error_;
      case State::Done:
        return size_t{0};
      case State::Size:
        if (auto r = readSize(); !r) return r.error();
        continue;
      case State::DataEnd: {
        // Chunk data is followed by CRLF exactly.
        char crlf[2];
        size_t got = 0;
        // Loops because a read may return only one byte.
        while (got < 2) {
          auto n = in_.read(crlf + got, 2 - got);
          if (!n) return fail(n.error());
          if (*n == 0) return fail(unexpectedEnd());
          got += *n;
        }
        if (crlf[0] != '\r' || crlf[1] != '\n') return fail(Error(ErrorCode::Malformed, "malformed chunked encoding"));
        state_ = State::Size;
        continue;
      }
      case State::Data: {
        if (len == 0) return size_t{0};
        size_t want = static_cast<size_t>(std::min<uint64_t>(left_, len));
        auto n = in_.read(buf, want);
        if (!n) return fail(n.error());
        if (*n == 0) return fail(unexpectedEnd());
        left_ -= *n;
        // After a chunk's last byte, the next read first consumes its CRLF.
        if (left_ == 0) state_ = State::DataEnd;
        return n;
      }
    }
  }
}

bool ChunkedWriter::write(const void* data, size_t len) {
  // Nothing is sent for len 0, since a zero-size chunk marks the end of the body.
  if (len == 0) return !out_.failed();
  char size[24];
  // The size is written in hex, e.g. len 300 gives "12c\r\n". 24 bytes hold the 16 digits of any
  // size_t plus CRLF and NUL.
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
