#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backplane/BackplaneSettings.h"
#include "log/Error.h"

namespace halvetra {

// redis://[user:password@]host[:port][/db] of the Redis server that joins
// relays into one meeting space; unset, the relay is on its own. The
// password may come from a file instead (systemd credentials), and the
// channel may be named. Read by serve only.
inline constexpr std::string_view kRedisUrlVariable = "HALVETRA_REDIS_URL";
inline constexpr std::string_view kRedisPasswordFileVariable = "HALVETRA_REDIS_PASSWORD_FILE";
inline constexpr std::string_view kRedisChannelVariable = "HALVETRA_REDIS_CHANNEL";
inline constexpr std::string_view kRedisDefaultChannel = "halvetra";
inline constexpr std::uint16_t kRedisDefaultPort = 6379;

// The backplane the variables ask for: nothing when none of
// HALVETRA_REDIS_URL, HALVETRA_REDIS_PASSWORD_FILE and HALVETRA_REDIS_CHANNEL
// is set; the settings when they make sense together; else the error that
// ends the start, naming the variable. Reads the password file when one is
// named. No error shows a password. getVariable stands for getenv.
Expected<std::optional<BackplaneSettings>> redisSettings(
    const std::function<std::optional<std::string>(std::string_view)>& getVariable);

// url with the password in it, if any, replaced by ***, fit for a message.
std::string redactedRedisUrl(std::string_view url);

}  // namespace halvetra
