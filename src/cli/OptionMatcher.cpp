/*
 * Takes flags and options out of a list of command line words and reads numbers from text. Both
 * matchers share one search and shrink the caller's list, so what stays in it is what no earlier
 * call has claimed.
 */
#include "cli/OptionMatcher.h"

#include <algorithm>

#include "text/Decimal.h"

namespace halvetra {

namespace {

// The index of the option's word, long form first.
std::optional<std::size_t> find(const std::vector<std::string>& words, const OptionSpec& option) {
  auto at = [&](const std::string& word) -> std::optional<std::size_t> {
    auto it = std::find(words.begin(), words.end(), word);
    if (it == words.end()) return std::nullopt;
    return static_cast<std::size_t>(it - words.begin());
  };
  if (auto index = at("--" + std::string(option.longName))) return index;
  if (option.shortName.empty()) return std::nullopt;
  return at("-" + std::string(option.shortName));
}

}  // namespace

bool matchFlag(std::vector<std::string>& words, const OptionSpec& flag) {
  auto index = find(words, flag);
  if (!index) return false;
  // Removes the first match only: a flag written twice leaves its second word in the list.
  words.erase(words.begin() + static_cast<std::ptrdiff_t>(*index));
  return true;
}

OptionMatch matchOption(std::vector<std::string>& words, const OptionSpec& option) {
  auto index = find(words, option);
  if (!index) return {};
  std::size_t next = *index + 1;
  if (next >= words.size()) return {true, std::nullopt};
  const std::string& word = words[next];
  if (!word.empty() && word.front() == '-') return {true, std::nullopt};
  // Copied before the erase below, which moves or destroys the word the reference names.
  std::string value = !word.empty() && word.front() == '\\' ? word.substr(1) : word;
  auto first = words.begin() + static_cast<std::ptrdiff_t>(*index);
  words.erase(first, first + 2);
  return {true, std::move(value)};
}

std::optional<std::int64_t> parseInt64(std::string_view text) {
  return parseSignedDecimal<std::int64_t>(text);
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  std::optional<std::int64_t> number = parseInt64(text);
  // Checked before narrowing, since the cast would turn 65536 into 0 and -1 into 65535.
  if (!number || *number < 0 || *number > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*number);
}

}  // namespace halvetra
