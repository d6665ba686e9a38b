#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/Expected.h"
#include "token/TokenRefusal.h"

namespace halvetra {

inline constexpr double kTokenClockSkewSeconds = 60;
inline constexpr std::size_t kMaxUserBytes = 256;

// The claims the relay reads from a token's payload.
struct TokenClaims {
  double expires = 0;                 // exp, seconds since the epoch
  std::optional<double> notBefore;    // nbf
  std::vector<std::string> audience;  // aud's string, or the strings in its array
  bool hasRoom = false;               // room is there, whatever its kind
  std::optional<std::string> room;    // room, when a string
  std::optional<std::string> user;    // sub, when a string
};

// A compact JWS (header.payload.signature, base64url) read without checking
// its signature: the algorithm its header names, the claims of its payload,
// and what the signature covers and is.
struct UnverifiedToken {
  std::string algorithm;
  TokenClaims claims;
  std::string signingInput;  // header.payload, as they came
  std::string signature;     // decoded
};

// What token says of itself, or Malformed: not three base64url parts, a
// header that is not a JSON object with a string "alg", or a payload that is
// not a JSON object with a numeric "exp", with a numeric "nbf" if any and a
// "sub" of at most 256 bytes if a string. Each of those named twice is
// malformed too, so that no reader of the token can see another value.
Expected<UnverifiedToken, TokenRefusal> readToken(std::string_view token);

// What the claims are checked against.
struct ClaimRules {
  // aud must be it or hold it; nothing: aud is not looked at.
  std::optional<std::string> audience;
  // With rooms on, the room the handshake asks for ("" when it names none):
  // a room claim must be it, and a handshake that names none may have none.
  // Nothing: rooms are off, room is not looked at.
  std::optional<std::string> room;
};

// The peer's user (the string sub, if any) when claims admit a handshake at
// now (seconds since the epoch), or why they do not. exp and nbf allow
// kTokenClockSkewSeconds of skew either way.
Expected<std::optional<std::string>, TokenRefusal> checkClaims(const TokenClaims& claims,
                                                               const ClaimRules& rules, double now);

}  // namespace halvetra
