/*
 * Builds the errors that end a request with an HTTP status, their form for the log and the JSON
 * body sent to the client.
 */
#include "http/StatusError.h"

#include "text/JsonString.h"
#include "text/KeptTexts.h"

namespace halvetra {

std::string StatusError::text() const {
  return std::string(kept::kStatusErrorPrefix) + std::to_string(status) + ": " + reason;
}

Error StatusError::toError() const {
  Error e;
  std::string shortHelp = text();
  // errorReport takes leveledHelp before anything else, so this level decides: 404 and 401 give
  // Debug, which an Info logger leaves out, while 403 gives Error.
  e.leveledHelp =
      Error::LeveledHelp{status == 404 || status == 401 ? LogLevel::Debug : LogLevel::Error,
                         shortHelp, "HTTP status error " + shortHelp + "\n"};
  e.description = shortHelp;
  // The move comes last because shortHelp is copied into the help and the description first.
  e.printedForm = std::move(shortHelp);
  return e;
}

StatusError badRequestError() { return {400, "Bad Request", {}}; }

StatusError unauthorizedError() { return {401, "Unauthorized", {{"www-authenticate", "Bearer"}}}; }

StatusError forbiddenError() { return {403, "Forbidden", {}}; }

StatusError notFoundError() { return {404, "Not Found", {}}; }

StatusError payloadTooLargeError() { return {413, "Payload Too Large", {}}; }

std::string errorBody(std::string_view reason) {
  std::string body(kept::kErrorBodyStart);
  // Only the closing brace is added after the reason, so kErrorBodyStart has to end right where
  // the reason's value begins.
  appendJsonString(body, reason);
  body += '}';
  return body;
}

}  // namespace halvetra
