#pragma once
// What the HTTP server hands a request handler: the request, and a response
// writer that frames the answer on the connection.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/cancellation.h"
#include "platform/http/body_reader.h"
#include "platform/http/header.h"
#include "platform/net/listener.h"

namespace brindlow::http {

struct Request {
  std::string method;
  std::string target;      // request target exactly as sent
  std::string path;        // decoded path
  std::string rawPath;     // path as sent, only when it differs from the standard escaping of path
  std::string rawQuery;    // query as sent, without "?"
  std::string proto;       // "HTTP/1.1"
  int protoMajor = 1;
  int protoMinor = 1;
  Header header;           // canonical names, without Host
  std::string host;        // from an absolute-form target, else the Host field
  int64_t contentLength = 0;  // -1 when unknown (chunked); 0 without a body
  BodyReader* body = nullptr; // never null while the handler runs
  Header trailer;          // trailers of a chunked body, filled once the body is read
  std::string remoteAddr;  // "127.0.0.1:PORT"
  const net::TlsState* tls = nullptr;
  Cancellation* cancel = nullptr;  // fires when the client goes away or the handler returns
};

// The connection handed over by ResponseWriter::takeOver(): the stream, and
// the bytes the server had read from it but not yet used.
struct TakenOver {
  std::unique_ptr<net::ByteStream> stream;
  std::string buffered;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Header fields of the answer; changes after the final status is sent are
  // not seen.
  virtual Header& header() = 0;

  // Trailer values to send after the body of a chunked answer.
  virtual Header& trailer() = 0;

  // 100..199 except 101: an interim answer, sent at once. Otherwise the final
  // status, sent with the fields at the first flush. A status below 100 or
  // above 999 throws std::invalid_argument.
  virtual void writeHeader(int status) = 0;

  // Body bytes (status 200 first when none was written), or why they were
  // refused or the connection failed.
  virtual Result<void> write(const void* data, size_t len) = 0;

  // Sends the status line, fields and every body byte held so far.
  virtual void flush() = 0;

  // Completes the answer now, framed as when the handler returns, and sends
  // it: whatever the handler still waits for (a read of the request body in
  // another task, say) does not hold it up. Later writes fail; the server
  // completes nothing more. Does nothing after abort() or a take-over.
  virtual void finish() = 0;

  // Abandons an answer the handler cannot complete; the handler returns at
  // once. Bytes already flushed stay sent; the server then closes the
  // connection without a log line instead of completing the answer. Later
  // writes fail (ErrorCode::Aborted), flushes send nothing.
  virtual void abort() = 0;

  // Hands over the connection; the server neither reads, writes nor closes
  // it afterwards. Null when the connection was already taken over.
  virtual std::unique_ptr<TakenOver> takeOver() = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Called in the connection's task, one request at a time per connection,
  // from many connections at once.
  virtual void serve(ResponseWriter& w, Request& r) = 0;
};

}  // namespace brindlow::http
