#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "log/Error.h"
#include "token/TokenVerifier.h"

namespace halvetra {

// The token check the variables ask for: nothing when neither
// HALVETRA_TOKEN_KEY_FILE nor HALVETRA_TOKEN_AUDIENCE is set; the verifier
// with the key read when the file is named; else the error that ends the
// start, naming the variable, the file and the reason, never the key.
// getVariable stands for getenv.
std::variant<std::shared_ptr<TokenVerifier>, Error> tokenSettings(
    const std::function<std::optional<std::string>(std::string_view)>& getVariable);

// The same, from the process environment.
std::variant<std::shared_ptr<TokenVerifier>, Error> tokenSettingsFromEnvironment();

// "ES256 from PATH": the key in use, for the start notice.
std::string tokenKeyInUse(const TokenVerifier& verifier);

// Reads the key file again, for SIGHUP: the line saying which key is in use
// now, or why the old one still is. logger gets it.
void reloadTokenKey(TokenVerifier& verifier, const LeveledLogger& logger);

}  // namespace halvetra
