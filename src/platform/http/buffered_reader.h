#pragma once
// A buffered reader over one ByteStream, with an optional byte budget on what
// it may still read from the stream. Shared by the server (request heads and
// bodies) and the HTTP/1.1 client (answer heads and bodies).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/net/stream.h"

namespace brindlow::http {

class BufferedReader {
 public:
  static constexpr int64_t kNoBudget = -1;

  explicit BufferedReader(net::ByteStream& stream, size_t bufferSize = 4096);

  // Bytes that may still be read from the stream (buffered bytes are free);
  // kNoBudget lifts the limit. A read that would need more behaves as the
  // end of the stream and sets budgetSpent().
  void setBudget(int64_t bytes);
  int64_t budget() const { return budget_; }
  bool budgetSpent() const { return budgetSpent_; }

  // One line ending in LF; the LF and one CR before it are dropped.
  // Failures by code: End ("EOF") when the stream ended before any byte,
  // UnexpectedEnd ("unexpected EOF") inside the line, TooLarge ("line too
  // long", or "budget spent" when the budget ran out) for a line longer than
  // maxLength (0: no limit), else the stream's own failure. *rawLength (when
  // not null) gets the bytes consumed, line end included.
  Result<void> readLine(std::string& line, size_t maxLength = 0, size_t* rawLength = nullptr);

  // Up to len bytes: buffered ones first, then from the stream. 0 at the end
  // of the stream (or of the budget), or the stream's failure.
  Result<size_t> read(void* buf, size_t len);

  // Makes at least one byte available without consuming it. Returns the
  // number of buffered bytes, 0 at the end, or the stream's failure.
  Result<size_t> fill();

  // Bytes read from the stream and not yet consumed.
  std::string_view buffered() const { return {buf_.get() + start_, end_ - start_}; }
  void discard(size_t n);
  // Hands over the buffered bytes and empties the buffer.
  std::string takeBuffered();
  // Gives the buffer back when it holds no bytes; the next read from the
  // stream takes a new one. For a connection waiting between messages.
  void releaseIfEmpty();

  net::ByteStream& stream() { return stream_; }

  // While sink is not null, every byte taken from the stream is also appended
  // to *sink: the raw bytes of a head that must be relayed exactly as sent.
  void recordInto(std::string* sink) { record_ = sink; }

 private:
  // One read from the stream into the free part of the buffer.
  Result<size_t> readStream();

  net::ByteStream& stream_;
  std::unique_ptr<char[]> buf_;  // taken at the first read from the stream
  size_t size_;
  size_t start_ = 0;
  size_t end_ = 0;
  int64_t budget_ = kNoBudget;
  bool budgetSpent_ = false;
  std::string* record_ = nullptr;
};

}  // namespace brindlow::http
