#pragma once

#include <string_view>

namespace halvetra {

// Why a handshake's token does not admit it, as the log line names it.
enum class TokenRefusal {
  Missing,        // no token, in the query or the Authorization header
  Malformed,      // not a token, given twice, or claims of the wrong shape
  BadSignature,   // not signed with the key, or signed for another algorithm
  Expired,        // exp has passed, skew allowed
  NotYetValid,    // nbf is still to come, skew allowed
  WrongAudience,  // aud does not name the relay's audience
  WrongRoom,      // room names another room than the one asked for
};

// "missing", "malformed", "bad signature", ...: for "Token refused: <reason>".
std::string_view refusalText(TokenRefusal refusal);

}  // namespace halvetra
