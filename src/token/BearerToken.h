#pragma once

#include <string>

#include "http/HttpMessage.h"
#include "text/Expected.h"
#include "token/TokenRefusal.h"

namespace halvetra {

// The token a handshake carries: the query parameter access_token,
// percent-decoded (browsers cannot set headers on a WebSocket), or the
// Authorization header's credentials under the scheme Bearer, in any case
// (RFC 6750). Missing when there is neither; malformed when it is empty, in
// both places, given twice, or badly escaped. An Authorization header of
// another scheme carries no token.
Expected<std::string, TokenRefusal> bearerToken(const HttpRequest& request);

}  // namespace halvetra
