#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/HttpMessage.h"
#include "http/StatusError.h"

namespace halvetra {

// RFC 6455 1.3: appended to the client's key before hashing.
inline constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Sec-WebSocket-Accept for a Sec-WebSocket-Key: base64(SHA-1(key + GUID)).
std::string acceptKey(std::string_view key);

// Whether a request on the WebSocket route may switch: its key if so, else the
// error response: 400 for a request that asks for no upgrade or has not
// exactly one key, 426 naming version 13 for any other version.
Expected<std::string, StatusError> checkHandshake(const HttpRequest& request);

// The 101's headers: those of the policy, then Upgrade, Sec-WebSocket-Accept
// and Connection, each replacing any of its name.
std::vector<HttpHeader> switchHeaders(std::vector<HttpHeader> policyHeaders, std::string_view key);

}  // namespace halvetra
