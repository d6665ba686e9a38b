#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/Error.h"
#include "log/LeveledLogger.h"
#include "token/TokenVerifier.h"

namespace halvetra {

// A PEM public key (ES256, RS256) or a shared secret (HS256) that every
// handshake's token must be signed with; unset, no token is asked for. With
// it, the audience a token's aud must name, if set. Read by serve only.
inline constexpr std::string_view kTokenKeyFileVariable = "HALVETRA_TOKEN_KEY_FILE";
inline constexpr std::string_view kTokenAudienceVariable = "HALVETRA_TOKEN_AUDIENCE";

// The token check the variables ask for: nothing when neither
// HALVETRA_TOKEN_KEY_FILE nor HALVETRA_TOKEN_AUDIENCE is set; the verifier
// with the key read when the file is named; else the error that ends the
// start, naming the variable, the file and the reason, never the key.
// getVariable stands for getenv.
Expected<std::shared_ptr<TokenVerifier>> tokenSettings(
    const std::function<std::optional<std::string>(std::string_view)>& getVariable);

// "ES256 from PATH": the key in use, for the start notice.
std::string tokenKeyInUse(const TokenVerifier& verifier);

// Reads the key file again, for SIGHUP: the line saying which key is in use
// now, or why the old one still is. logger gets it.
void reloadTokenKey(TokenVerifier& verifier, const LeveledLogger& logger);

}  // namespace halvetra
