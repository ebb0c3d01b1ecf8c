#pragma once
// Private to http/: the request body as the server's handler reads it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/base/error.h"
#include "platform/http/body.h"
#include "platform/http/body_reader.h"
#include "platform/http/request_reader.h"
#include "platform/http/response_head.h"

namespace brindlow::http {

class Connection;
class Response;

// How the rest of a request body ended up after the response.
enum class BodyAfterResponse {
  Clean,    // read to its end: the connection may be used again
  Skipped,  // not looked at: the connection closes anyway
  GivenUp,  // data left: close after shutting down the writing side
  Failed,   // reading it failed: close
};

// The request body as the handler reads it: sends the automatic
// "100 Continue" on the first read, notices the end (the client watch starts
// then) and failures (the request is cancelled then).
class ServerBody : public BodyReader {
 public:
  // inner: the body's reader, kept by the caller for the request's lifetime.
  ServerBody(Connection& conn, Response& response, BodyReader& inner, LengthReader* length, BodyKind kind)
      : conn_(conn),
        response_(response),
        inner_(&inner),
        length_(length),
        sawEnd_(kind == BodyKind::None),
        left_(length ? length->remaining() : -1) {}

  Result<size_t> read(void* buf, size_t len) override;
  size_t available() override;

  // At head time: a rest below 256 KiB is read and dropped. Decided without
  // waiting where it can be: a read of the handler's own (from another task)
  // may be under way, waiting on the client.
  BodyRest drainBeforeHead();
  // After the response: looks for the end within 256 KiB, unless the
  // connection closes anyway.
  BodyAfterResponse closeAfterResponse(bool closing, bool continueUnsent);
  // Reads (as the handler would) and drops up to limit bytes; false when
  // more than limit bytes came.
  bool dropUpTo(int64_t limit);

  // Never waits for a read under way.
  bool sawEnd() const { return sawEnd_.load(); }

 private:
  Result<size_t> readLocked(void* buf, size_t len);
  // Done when the end came within limit bytes, TooBig when it did not.
  BodyRest dropLocked(int64_t limit);
  void markEnd();

  Connection& conn_;
  Response& response_;
  BodyReader* inner_;
  LengthReader* length_;
  std::mutex mu_;  // held by a read while it waits on the client
  // Also read without mu_ (above); written under it.
  std::atomic<bool> sawEnd_;
  std::atomic<bool> failed_{false};
  std::atomic<int64_t> left_;  // the declared rest; -1 without a length
  std::optional<Error> error_;  // the read failure, repeated to later reads
};

}  // namespace brindlow::http
