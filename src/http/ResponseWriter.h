#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "http/HttpMessage.h"
#include "http/StatusError.h"

namespace halvetra {

// The response to a failed request: the error's status and headers and the
// JSON error body.
HttpResponse errorResponse(const StatusError& error);

// The bytes of a response: the status line (always HTTP/1.1), content-length,
// the response's own headers, connection and date, in that order, then the
// body unless the request was HEAD or the status is 204.
std::string serializeResponse(const HttpResponse& response, bool keepAlive, bool headRequest,
                              std::string_view date);

// The bytes of a 101 response: the status line, headers in the order given,
// the date, and the empty line.
std::string serializeSwitchingProtocols(const std::vector<HttpHeader>& headers,
                                        std::string_view date);

// RFC 7231 IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::time_t time);

}  // namespace halvetra
