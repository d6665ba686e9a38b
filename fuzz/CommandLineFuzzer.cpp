// Environment detection and the option rules on arbitrary argument vectors
// (words separated by NUL bytes): no crash, and matching only ever removes words.
#include <cstdint>
#include <string>
#include <vector>

#include "cli/CommandLine.h"
#include "cli/RunEnvironment.h"

// Splits the input into words behind a fixed program name, runs environment detection with a
// lookup that finds nothing, then matches flags and options on what is left. A list that grew
// traps.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> argv = {"relay"};
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    std::size_t end = text.find('\0');
    // With no NUL left, end is npos and substr takes the rest; "a\0\0b" gives "a", "" and "b".
    argv.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  auto environment = halvetra::detectEnvironment(argv, [](std::string_view) { return std::nullopt; });
  if (environment.arguments.size() > argv.size()) __builtin_trap();

  // The + 1 skips the program name, so arguments must not be empty here.
  std::vector<std::string> words(environment.arguments.begin() + 1, environment.arguments.end());
  std::size_t before = words.size();
  for (const auto& flag : {halvetra::kNoFlag, halvetra::kYesFlag, halvetra::kHelpFlag}) {
    halvetra::matchFlag(words, flag);
  }
  // Flags and options share one list, so each option sees only the words that earlier matches
  // left.
  for (const auto& option : halvetra::commandTable().front().options) {
    auto match = halvetra::matchOption(words, option);
    if (match.value) (void)halvetra::parseInt64(*match.value);
  }
  if (words.size() > before) __builtin_trap();
  for (const auto& word : words) {
    (void)halvetra::splitBindValue(word);
    (void)halvetra::commandSuggestions(word);
  }
  return 0;
}
