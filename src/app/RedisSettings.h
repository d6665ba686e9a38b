#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "backplane/BackplaneSettings.h"
#include "log/Error.h"

namespace halvetra {

// The backplane the variables ask for: nothing when none of
// HALVETRA_REDIS_URL, HALVETRA_REDIS_PASSWORD_FILE and HALVETRA_REDIS_CHANNEL
// is set; the settings when they make sense together; else the error that
// ends the start, naming the variable. Reads the password file when one is
// named. No error shows a password. getVariable stands for getenv.
std::variant<std::optional<BackplaneSettings>, Error> redisSettings(
    const std::function<std::optional<std::string>(std::string_view)>& getVariable);

// The same, from the process environment.
std::variant<std::optional<BackplaneSettings>, Error> redisSettingsFromEnvironment();

// url with the password in it, if any, replaced by ***, fit for a message.
std::string redactedRedisUrl(std::string_view url);

}  // namespace halvetra
