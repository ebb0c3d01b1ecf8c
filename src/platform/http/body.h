#pragma once
// Message bodies over a BufferedReader / BufferedWriter: the chunked coding
// (with trailers), a declared length, and a body that ends with the stream.
// Each reader implements BodyReader: bytes read, 0 at the end, or the
// failure, which every later read repeats.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/http/buffered_reader.h"
#include "platform/http/buffered_writer.h"
#include "platform/http/body_reader.h"
#include "platform/http/header.h"

namespace brindlow::http {

// No body at all.
class EmptyReader : public BodyReader {
 public:
  Result<size_t> read(void*, size_t) override { return size_t{0}; }
};

// Exactly length bytes; the stream ending sooner is "unexpected EOF"
// (UnexpectedEnd).
class LengthReader : public BodyReader {
 public:
  LengthReader(BufferedReader& in, int64_t length) : in_(in), left_(length) {}
  Result<size_t> read(void* buf, size_t len) override;
  size_t available() override;
  int64_t remaining() const { return left_; }

 private:
  BufferedReader& in_;
  int64_t left_;
  std::optional<Error> error_;
};

// Everything up to the end of the stream.
class UntilCloseReader : public BodyReader {
 public:
  explicit UntilCloseReader(BufferedReader& in) : in_(in) {}
  Result<size_t> read(void* buf, size_t len) override;

 private:
  BufferedReader& in_;
  bool done_ = false;
};

// The chunked coding: chunk data decoded, extensions ignored, the trailer
// section after the last chunk added to *trailer (when not null).
// Failures: Malformed ("malformed chunked encoding", "invalid byte in chunk
// length", "http chunk length too large", a bad trailer line), TooLarge (a
// chunk-size line or the trailers too long), UnexpectedEnd ("unexpected
// EOF"), or the stream's own failure.
class ChunkedReader : public BodyReader {
 public:
  ChunkedReader(BufferedReader& in, Header* trailer) : in_(in), trailer_(trailer) {}
  Result<size_t> read(void* buf, size_t len) override;
  // True once the last chunk and the trailers have been read.
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { Size, Data, DataEnd, Done, Failed };
  Error fail(Error error);
  Result<void> readSize();

  BufferedReader& in_;
  Header* trailer_;
  State state_ = State::Size;
  uint64_t left_ = 0;
  std::optional<Error> error_;
};

// Writes the chunked coding: each write() is one chunk, finish() the last
// chunk and the trailers.
class ChunkedWriter {
 public:
  explicit ChunkedWriter(BufferedWriter& out) : out_(out) {}
  // One chunk of len bytes; nothing for len 0.
  bool write(const void* data, size_t len);
  bool finish(const Header& trailer = Header());

 private:
  BufferedWriter& out_;
};

}  // namespace brindlow::http
