#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/OptionMatcher.h"
#include "cli/RunEnvironment.h"
#include "http/ListenerConfig.h"
#include "log/Error.h"

namespace halvetra {

class Server;

struct Command {
  std::string_view name;
  std::string_view help;
  std::vector<OptionSpec> options;  // in the order of the usage line
  std::vector<OptionSpec> flags;
};

// The commands that exist, in declared order. The first is the default.
const std::vector<Command>& commandTable();

inline constexpr OptionSpec kNoFlag{"no", "n", "Automatically answers no to all confirmations"};
inline constexpr OptionSpec kYesFlag{"yes", "y", "Automatically answers yes to all confirmations"};
inline constexpr OptionSpec kHelpFlag{"help", "h",
                                      "Displays instructions for the supplied command"};
inline constexpr OptionSpec kAutocompleteFlag{"autocomplete", "",
                                              "Produces output for bash autocomplete"};

// The host and port in a bind value: split at every ":", empty pieces dropped;
// the host is the first piece, the port the last one if it is a number.
HostAndPort splitBindValue(std::string_view value);

// Command names within edit distance 2 of word, nearest first.
std::vector<std::string_view> commandSuggestions(std::string_view word);

// "Unknown command `word`", with suggestions under "Did you mean this?".
Error unregisteredCommandError(std::string_view word);

// Runs what the command line asks for: help, completion words, or a command
// ("serve" by default). For "serve" it returns once the listener has started
// and the stop handlers are in place. Errors are returned, not reported.
std::optional<Error> runCommandLine(const RunEnvironment& environment, Server& server);

}  // namespace halvetra
