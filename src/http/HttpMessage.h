#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/LeveledLogger.h"
#include "text/Ascii.h"
#include "text/PercentDecoding.h"

namespace halvetra {

struct HttpHeader {
  std::string name;
  std::string value;
};

// One request as routing and route handlers see it.
struct HttpRequest {
  std::string method;  // upper case, as http-parser names it
  std::string target;  // as received: path, query and all
  unsigned versionMajor = 1;
  unsigned versionMinor = 1;
  std::vector<HttpHeader> headers;
  bool keepAlive = true;  // what the request's version and Connection header ask for
  // The Connection header holds the "upgrade" token: bytes after this request
  // are held back until it is answered.
  bool upgradeRequested = false;
  std::string body;
  std::string requestId;  // a random UUID, upper-case hex
  LeveledLogger logger;   // the application logger with "request-id" metadata
};

struct HttpResponse {
  int status = 200;
  // Headers of the handler's own; content-length, connection and date are
  // added when the response is written.
  std::vector<HttpHeader> headers;
  std::string body;
};

// Every value of the headers named name (compared without regard to case),
// split at commas, trimmed of blanks and tabs; empty pieces are left out.
std::vector<std::string> headerValues(const std::vector<HttpHeader>& headers,
                                      std::string_view name);

// The path component of a request target: no query, no fragment, and for an
// absolute target no scheme or authority.
std::string_view targetPath(std::string_view target);

// The query component of a request target, without its "?" and any fragment;
// empty when there is none.
std::string_view targetQuery(std::string_view target);

// The query parameter that carries a bearer token (RFC 6750 2.3), which no
// log line may show.
inline constexpr std::string_view kAccessTokenParameter = "access_token";

// The values, as written, of every parameter of query (split at "&") whose
// percent-decoded name is name, in order; one without "=" has the empty value.
std::vector<std::string_view> queryValues(std::string_view query, std::string_view name);

// target with the value of every query parameter named name written as ***,
// for a log line: a credential in the target must not reach the output.
std::string redactedTarget(std::string_view target, std::string_view name);

// The path with %XX sequences decoded; the path unchanged when a sequence is
// malformed or the result is not UTF-8.
std::string percentDecodedPath(std::string_view path);

// The random request id: a version-4 UUID in upper-case hex with four hyphens.
std::string newRequestId();

}  // namespace halvetra
