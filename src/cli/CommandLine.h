#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/OptionMatcher.h"
#include "cli/RunEnvironment.h"
#include "log/Error.h"

namespace halvetra {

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

// What the command line asks for, once read. Nothing has been done yet.
struct ShowText {  // help or completion words: print them, and that is all
  std::string text;
};
struct Serve {  // serve until stopped; what is not given comes from the configuration
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> unixSocket;  // never together with host or port
};
struct ShowRoutes {};
struct Boot {};
using Invocation = std::variant<ShowText, Serve, ShowRoutes, Boot>;

// The host and port in a bind value. "[HOST]" or "[HOST]:PORT" is an IPv6
// address with or without a port. Any other value is split at every ":",
// empty pieces dropped: the host is the first piece and the port the second;
// a lone piece is the host, and the port too when it is a number. Nothing
// when there is more than one port, or a port that is no number from 0 to
// 65535.
struct BindValue {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;

  bool operator==(const BindValue&) const = default;
};
std::optional<BindValue> splitBindValue(std::string_view value);

// Command names within edit distance 2 of word, nearest first.
std::vector<std::string_view> commandSuggestions(std::string_view word);

// "Unknown command `word`", with suggestions under "Did you mean this?".
Error unregisteredCommandError(std::string_view word);

// Reads what the command line asks for: help, completion words, or a command
// ("serve" by default) with its options. The error is returned, not reported.
Expected<Invocation> parseCommandLine(const RunEnvironment& environment);

}  // namespace halvetra
