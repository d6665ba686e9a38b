#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvetra {

// An option takes a value, a flag none. Written "--long" or "-s" on the command line.
struct OptionSpec {
  std::string_view longName;
  std::string_view shortName;  // empty when it has none
  std::string_view help;
};

struct OptionMatch {
  bool present = false;
  std::optional<std::string> value;  // absent when the option came without one
};

// Finds the first "--long" (or, only when there is none, the first "-s") among
// words and removes it. Whole words only: "--port=80" and "-pH" never match.
bool matchFlag(std::vector<std::string>& words, const OptionSpec& flag);

// As matchFlag, then reads the next word as the value: none, or one that starts
// with "-", leaves the option present without a value and both words in place;
// an empty word is the value; a leading backslash is dropped (so "\-1" is -1).
// A value, when taken, is removed together with the option word.
OptionMatch matchOption(std::vector<std::string>& words, const OptionSpec& option);

// A signed 64-bit decimal: an optional sign, then digits, nothing else, in range.
std::optional<std::int64_t> parseInt64(std::string_view text);

// A port: as parseInt64 reads it, from 0 to 65535.
std::optional<std::uint16_t> parsePort(std::string_view text);

}  // namespace halvetra
