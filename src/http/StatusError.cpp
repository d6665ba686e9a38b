#include "http/StatusError.h"

#include <cstdio>

namespace halvetra {

std::string StatusError::text() const {
  return "StatusError." + std::to_string(status) + ": " + reason;
}

Error StatusError::toError() const {
  Error e;
  std::string shortHelp = text();
  e.leveledHelp =
      Error::LeveledHelp{status == 404 || status == 401 ? LogLevel::Debug : LogLevel::Error,
                         shortHelp, "HTTP status error " + shortHelp + "\n"};
  e.httpStatus = Error::HttpStatus{status, reason};
  e.description = shortHelp;
  e.printedForm = std::move(shortHelp);
  return e;
}

StatusError badRequestError() { return {400, "Bad Request", {}}; }

StatusError unauthorizedError() { return {401, "Unauthorized", {{"www-authenticate", "Bearer"}}}; }

StatusError forbiddenError() { return {403, "Forbidden", {}}; }

StatusError notFoundError() { return {404, "Not Found", {}}; }

StatusError payloadTooLargeError() { return {413, "Payload Too Large", {}}; }

std::string errorBody(std::string_view reason) {
  std::string body = R"({"error":true,"reason":")";
  for (char c : reason) {
    switch (c) {
      case '"':
        body += "\\\"";
        break;
      case '\\':
        body += "\\\\";
        break;
      case '\b':
        body += "\\b";
        break;
      case '\f':
        body += "\\f";
        break;
      case '\n':
        body += "\\n";
        break;
      case '\r':
        body += "\\r";
        break;
      case '\t':
        body += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          body += escaped;
        } else {
          body += c;
        }
    }
  }
  body += "\"}";
  return body;
}

}  // namespace halvetra
