/*
 * Turns request bytes into sink events by driving http-parser, whose C callbacks find their
 * RequestParser through the data pointer. Target and header text may come in fragments, so it
 * gathers in head_ and headerName_ until the head is complete and moves to the sink. Body pieces
 * pass straight through. The end of a message pauses the parser, which makes parse return
 * MessageEnd, and the next parse lifts that pause.
 */
#include "http/RequestParser.h"

#include <http_parser.h>

#include <climits>

namespace halvetra {

static_assert(RequestParser::kMaxHeadBytes == HTTP_MAX_HEADER_SIZE);

// http-parser calls plain C functions; these forward to the parser object.
struct RequestParser::Callbacks {
  static RequestParser& self(http_parser* p) { return *static_cast<RequestParser*>(p->data); }

  static int onMessageBegin(http_parser* p) {
    auto& s = self(p);
    s.head_ = HttpRequest{};
    s.headerName_.clear();
    s.inHeaderValue_ = false;
    return 0;
  }

  static int onUrl(http_parser* p, const char* at, std::size_t length) {
    self(p).head_.target.append(at, length);
    return 0;
  }

  static int onHeaderField(http_parser* p, const char* at, std::size_t length) {
    auto& s = self(p);
    // A name fragment after a value starts a new header; after another name fragment it goes on
    // with the same name, so "Con" and "nection" are joined.
    if (s.inHeaderValue_) {
      s.headerName_.clear();
      s.inHeaderValue_ = false;
    }
    s.headerName_.append(at, length);
    return 0;
  }

  static int onHeaderValue(http_parser* p, const char* at, std::size_t length) {
    auto& s = self(p);
    if (!s.inHeaderValue_) {
      s.head_.headers.push_back({s.headerName_, {}});
      s.inHeaderValue_ = true;
    }
    s.head_.headers.back().value.append(at, length);
    return 0;
  }

  static int onHeadersComplete(http_parser* p) {
    auto& s = self(p);
    HttpRequest& head = s.head_;
    head.method = http_method_str(static_cast<http_method>(p->method));
    head.versionMajor = p->http_major;
    head.versionMinor = p->http_minor;
    head.keepAlive = http_should_keep_alive(p) != 0;
    for (const auto& token : headerValues(head.headers, "Connection")) {
      if (equalsIgnoringCase(token, "upgrade")) head.upgradeRequested = true;
    }
    std::optional<std::uint64_t> contentLength;
    if (!(p->flags & F_CHUNKED)) {
      // http-parser leaves content_length at ULLONG_MAX when no length was declared; a request
      // that is not chunked then has no body.
      contentLength = p->content_length == ULLONG_MAX ? 0 : p->content_length;
    }
    s.sink_.onHead(std::move(head), contentLength);
    return 0;
  }

  static int onBody(http_parser* p, const char* at, std::size_t length) {
    self(p).sink_.onBodyPiece({at, length});
    return 0;
  }

  static int onMessageComplete(http_parser* p) {
    self(p).sink_.onMessageEnd();
    // Stop here: the caller answers this request before reading on.
    http_parser_pause(p, 1);
    return 0;
  }

  static const http_parser_settings settings;
};

const http_parser_settings RequestParser::Callbacks::settings = [] {
  http_parser_settings s{};
  s.on_message_begin = &Callbacks::onMessageBegin;
  s.on_url = &Callbacks::onUrl;
  s.on_header_field = &Callbacks::onHeaderField;
  s.on_header_value = &Callbacks::onHeaderValue;
  s.on_headers_complete = &Callbacks::onHeadersComplete;
  s.on_body = &Callbacks::onBody;
  s.on_message_complete = &Callbacks::onMessageComplete;
  return s;
}();

RequestParser::RequestParser(Sink& sink) : sink_(sink), parser_(std::make_unique<http_parser>()) {
  http_parser_init(parser_.get(), HTTP_REQUEST);
  // The callbacks come back through this pointer. It stays right because a RequestParser can be
  // neither copied nor moved.
  parser_->data = this;
}

// Defined here because unique_ptr needs the complete http_parser to delete it, and the header only
// declares that type.
RequestParser::~RequestParser() = default;

RequestParser::Result RequestParser::parse(const char* data, std::size_t size) {
  http_parser* p = parser_.get();
  // Only a pause is lifted; any other error stays set, which is what makes Failed permanent.
  if (HTTP_PARSER_ERRNO(p) == HPE_PAUSED) http_parser_pause(p, 0);
  if (HTTP_PARSER_ERRNO(p) != HPE_OK) {
    return {Status::Failed, 0, http_errno_name(HTTP_PARSER_ERRNO(p))};
  }
  // http_parser_execute takes a length of 0 as the end of the input, so an empty piece must not
  // reach it.
  if (size == 0) return {Status::NeedMore, 0, {}};

  std::size_t consumed = http_parser_execute(p, &Callbacks::settings, data, size);
  switch (HTTP_PARSER_ERRNO(p)) {
    case HPE_PAUSED:
      return {Status::MessageEnd, consumed, {}};
    case HPE_OK:
      // http-parser stops by itself after a request it takes for an upgrade;
      // its end was reported, so this is the same as our own pause.
      if (consumed < size) return {Status::MessageEnd, consumed, {}};
      return {Status::NeedMore, consumed, {}};
    default:
      return {Status::Failed, consumed, http_errno_name(HTTP_PARSER_ERRNO(p))};
  }
}

}  // namespace halvetra
