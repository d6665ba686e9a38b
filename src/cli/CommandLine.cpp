/*
 * Reads the program's arguments into an Invocation, a description of what to do, without doing any
 * of it. parseCommandLine sets the program path apart, matches the general flags, and then either
 * answers with text or has selectCommand take the command's name off the front of the words. The
 * words are a shared list: what remains in it once a command has matched its options is reported
 * as unrecognised. commandTable is the one source of command names for lookup, suggestions and the
 * default.
 */
#include "cli/CommandLine.h"

#include <algorithm>
#include <numeric>

#include "cli/HelpOutput.h"
#include "text/ControlCharacters.h"
#include "text/HostPort.h"
#include "text/KeptTexts.h"
#include "text/Utf8.h"

namespace halvetra {

namespace {

// These four serve both the table that describes the command and the matching in serve, so an
// option added in one place has to be added in the other.
constexpr OptionSpec kHostnameOption{"hostname", "H", kept::kHostnameHelp};
constexpr OptionSpec kPortOption{"port", "p", kept::kPortHelp};
constexpr OptionSpec kBindOption{"bind", "b", kept::kBindHelp};
constexpr OptionSpec kUnixSocketOption{"unix-socket", "", kept::kUnixSocketHelp};

// The pointer leads into the static table, so it stays valid for the rest of the program.
const Command* findCommand(std::string_view name) {
  for (const auto& command : commandTable()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// Levenshtein distance with a single row in place of the full matrix. "srve" and "serve" are 1
// apart, one inserted letter.
std::size_t editDistance(std::string_view a, std::string_view b) {
  // Characters, not bytes, so that one replaced letter is one edit.
  auto from = utf8Characters(a);
  auto to = utf8Characters(b);
  std::vector<std::size_t> row(to.size() + 1);
  // The row starts as 0, 1, 2 and so on: the cost of building each prefix of b from nothing.
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= from.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= to.size(); ++j) {
      // Saved before it is overwritten: it is the previous row's value, needed now for a deletion
      // and in the next step as the diagonal.
      std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (from[i - 1] == to[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[to.size()];
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

Error unrecognisedInputError(const std::vector<std::string>& words) {
  return Error::withDescription(std::string(kept::kUnrecognisedInput) +
                                escapeControlCharacters(joined(words)));
}

Error invalidOptionValueError(std::string_view option, std::string_view type = kept::kIntType) {
  return Error::withDescription(std::string(kept::kInvalidOptionBefore) + std::string(option) +
                                std::string(kept::kInvalidOptionAfter) + std::string(type));
}

// Takes the first word as the command's name, adding it to invocation;
// nothing left selects the default.
Expected<const Command*> selectCommand(std::vector<std::string>& words,
                                       std::vector<std::string>& invocation) {
  // The default is not added to invocation, since the user did not type it.
  if (words.empty()) return &commandTable().front();
  // Whatever comes first is taken as the name, so serve's options need the word "serve" in front;
  // otherwise the option itself is reported as an unknown command.
  std::string name = words.front();
  words.erase(words.begin());
  const Command* command = findCommand(name);
  if (!command) return unregisteredCommandError(name);
  invocation.push_back(name);
  return command;
}

Expected<Invocation> serve(std::vector<std::string>& words) {
  OptionMatch hostname = matchOption(words, kHostnameOption);
  OptionMatch port = matchOption(words, kPortOption);
  std::optional<std::uint16_t> portNumber;
  if (port.value) {
    // Checked before leftover words and clashing options, so a bad port is the error reported when
    // several apply.
    portNumber = parsePort(*port.value);
    if (!portNumber) return invalidOptionValueError(kPortOption.longName);
  }
  OptionMatch bind = matchOption(words, kBindOption);
  OptionMatch unixSocket = matchOption(words, kUnixSocketOption);
  if (!words.empty()) return unrecognisedInputError(words);

  // A bind value stands for host and port together and so excludes the other three. Below it, a
  // socket path excludes host and port, which keeps the promise made at Serve.
  if (bind.value) {
    if (hostname.value || port.value || unixSocket.value) {
      return Error::withPrintedForm(std::string(kept::kIncompatibleFlags));
    }
    std::optional<BindValue> split = splitBindValue(*bind.value);
    if (!split) return invalidOptionValueError(kBindOption.longName);
    // Either part may be missing from the value, and is then left for the configuration to fill
    // in.
    return Serve{std::move(split->host), split->port, std::nullopt};
  }
  if (unixSocket.value) {
    if (hostname.value || port.value) {
      return Error::withPrintedForm(std::string(kept::kIncompatibleFlags));
    }
    // An empty path would name an abstract socket of NUL bytes, not a file.
    if (unixSocket.value->empty()) {
      return invalidOptionValueError(kUnixSocketOption.longName, kept::kStringType);
    }
    return Serve{std::nullopt, std::nullopt, std::move(unixSocket.value)};
  }
  return Serve{std::move(hostname.value), portNumber, std::nullopt};
}

}  // namespace

// Built on the first call and kept from then on, which is what lets pointers and names taken from
// it be handed out freely. The order matters: serve comes first and is therefore the default.
const std::vector<Command>& commandTable() {
  static const std::vector<Command> table = {
      {"serve",
       kept::kServeHelp,
       {kHostnameOption, kPortOption, kBindOption, kUnixSocketOption},
       {}},
      {"routes", kept::kRoutesHelp, {}, {}},
      {"boot", kept::kBootHelp, {}, {}},
  };
  return table;
}

std::optional<BindValue> splitBindValue(std::string_view value) {
  // What follows the host is one port, and a number: "a:80:90" or "a:http"
  // cannot be meant as any address.
  constexpr HostPortRule kBindRule{.loose = true, .hostRequired = false, .signedPort = true};
  auto split = parseHostPort(value, kBindRule);
  // The particular problem is dropped; serve turns any failure into the same invalid-value error.
  if (!split.ok()) return std::nullopt;
  std::optional<std::string> host;
  if (split->host) host = std::string(*split->host);
  return BindValue{std::move(host), split->port};
}

// The names returned are views into the command table, not into word, so they outlive the
// argument.
std::vector<std::string_view> commandSuggestions(std::string_view word) {
  std::vector<std::pair<std::size_t, std::string_view>> near;
  for (const auto& command : commandTable()) {
    std::size_t distance = editDistance(word, command.name);
    if (distance <= 2) near.emplace_back(distance, command.name);
  }
  // A stable sort keeps commands at equal distance in the order of the table.
  std::stable_sort(near.begin(), near.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string_view> names;
  for (const auto& [distance, name] : near) names.push_back(name);
  return names;
}

Error unregisteredCommandError(std::string_view word) {
  // The word is whatever the user typed, so control characters are escaped before it reaches a
  // terminal. The suggestions are the program's own names and need no escaping.
  std::string text = std::string(kept::kUnknownCommandBefore) + escapeControlCharacters(word) +
                     std::string(kept::kUnknownCommandAfter);
  auto suggestions = commandSuggestions(word);
  if (!suggestions.empty()) {
    text += kept::kSuggestionsTitle;
    for (std::string_view name : suggestions) {
      text += kept::kSuggestionBefore;
      text += name;
    }
  }
  return Error::withDescription(std::move(text));
}

Expected<Invocation> parseCommandLine(const RunEnvironment& environment) {
  // The program path leads; a process started with no words at all has none.
  const auto& arguments = environment.arguments;
  // With no arguments at all, begin() + 1 would lie past the end. Here both lists are then empty,
  // and the default command is chosen.
  auto firstWord = arguments.begin() + (arguments.empty() ? 0 : 1);
  std::vector<std::string> invocation(arguments.begin(), firstWord);
  std::vector<std::string> words(firstWord, arguments.end());

  // The results of these two are not kept: neither flag changes the invocation returned.
  matchFlag(words, kNoFlag);
  matchFlag(words, kYesFlag);
  bool help = matchFlag(words, kHelpFlag);
  bool autocomplete = matchFlag(words, kAutocompleteFlag);

  // Help comes before completion, so it wins when both flags are given.
  if (help) {
    const Command* command = nullptr;
    // Without this test selectCommand would pick the default, and help alone would describe serve
    // instead of listing the commands.
    if (!words.empty()) {
      auto selected = selectCommand(words, invocation);
      if (!selected.ok()) return selected.error();
      command = *selected;
    }
    // The program path is as the caller gave it.
    std::string program = escapeControlCharacters(joined(invocation));
    // Words after the command's name are not looked at here, so help is shown even when the rest
    // of the line would be refused.
    return ShowText{command ? commandHelpText(*command, program) : commandListText(program)};
  }
  if (autocomplete) return ShowText{completionText()};

  auto selected = selectCommand(words, invocation);
  if (!selected.ok()) return selected.error();
  const Command* command = *selected;
  // serve gets the remaining words to match its options. The other commands have none, so for them
  // any word left is an error.
  if (command->name == "serve") return serve(words);
  if (!words.empty()) return unrecognisedInputError(words);
  if (command->name == "routes") return ShowRoutes{};
  // Reached for whatever is neither serve nor routes, so a command added to the table needs a
  // branch of its own above or it would boot.
  return Boot{};
}

}  // namespace halvetra
