#pragma once

#include <string>
#include <vector>

#include "http/HttpMessage.h"
#include "log/Error.h"

namespace halvetra {

// An error that ends a request with a given HTTP status. Its text, as logs
// show it, is "StatusError.<code>: <reason>".
struct StatusError {
  int status;
  std::string reason;
  std::vector<HttpHeader> headers;  // added to the error response

  std::string text() const;
  // As the log reports it: the not-found error at debug (a missing page is the
  // client's business), the unauthorized one too (the route that refuses logs
  // why, at info), every other status error at error.
  Error toError() const;
};

StatusError badRequestError();
// 401 with www-authenticate: Bearer (RFC 6750 3), for a missing or refused token.
StatusError unauthorizedError();
StatusError forbiddenError();
StatusError notFoundError();
StatusError payloadTooLargeError();

// The body of every error response: {"error":true,"reason":"..."}, compact.
std::string errorBody(std::string_view reason);

}  // namespace halvetra
