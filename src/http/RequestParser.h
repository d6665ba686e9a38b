#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/HttpMessage.h"

struct http_parser;

namespace halvetra {

// HTTP/1.0 and 1.1 requests from bytes in any chunking, without a socket.
// Events go to the sink as they are parsed; parse() stops after each request's
// end so the caller can answer it before the next one is read (and can hold
// back what follows an upgrade request).
class RequestParser {
 public:
  // The head (request line and headers) may hold at most this many bytes.
  static constexpr std::size_t kMaxHeadBytes = std::size_t{80} * 1024;

  class Sink {
   public:
    virtual ~Sink() = default;
    // The head is complete. contentLength is the declared body length, or
    // nothing for a chunked body. body, requestId and logger are left empty.
    virtual void onHead(HttpRequest&& head, std::optional<std::uint64_t> contentLength) = 0;
    // A piece of the body, as it arrived (chunk framing removed).
    virtual void onBodyPiece(std::string_view piece) = 0;
    // The request is complete.
    virtual void onMessageEnd() = 0;
  };

  enum class Status { NeedMore, MessageEnd, Failed };
  struct Result {
    Status status;
    std::size_t consumed;    // bytes used; the rest are the caller's to keep or feed again
    std::string_view error;  // with Failed: the parse error's name
  };

  explicit RequestParser(Sink& sink);
  ~RequestParser();

  // After Failed every call fails again and consumes nothing.
  Result parse(const char* data, std::size_t size);

 private:
  struct Callbacks;

  Sink& sink_;
  std::unique_ptr<http_parser> parser_;
  HttpRequest head_;
  std::string headerName_;
  bool inHeaderValue_ = false;
};

}  // namespace halvetra
