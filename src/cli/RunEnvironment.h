#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/OptionMatcher.h"

namespace halvetra {

// Selects the environment when the command line names none.
inline constexpr std::string_view kEnvironmentVariable = "HALVETRA_ENV";

inline constexpr OptionSpec kEnvironmentOption{"env", "e", "Change the application's environment"};

struct RunEnvironment {
  std::string name;                    // case kept exactly
  std::vector<std::string> arguments;  // program path, then the words left for the command
};

// The environment a requested name selects: "prod", "dev" and "test" are
// short for the three standard ones, any other name is its own, and no name
// at all means "development".
std::string environmentName(const std::optional<std::string>& requested);

// Reads the environment option (or, without it, the variable) out of the
// argument vector, program path first. Never fails. getVariable stands for
// getenv, so tests need not touch the process environment.
RunEnvironment detectEnvironment(
    const std::vector<std::string>& argv,
    const std::function<std::optional<std::string>(std::string_view)>& getVariable);

// The same, reading the process environment.
RunEnvironment detectEnvironment(const std::vector<std::string>& argv);

}  // namespace halvetra
