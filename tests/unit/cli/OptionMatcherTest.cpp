/*
 * Checks that reading an option or a flag takes the matched words out of the list and leaves the
 * others in order, so what remains is tested as closely as the result. The number parsers are
 * tested apart from the matching, on texts they must take whole or refuse whole. A refusal is an
 * empty optional, which keeps it distinct from a parsed 0.
 */
#include <gtest/gtest.h>

#include "cli/OptionMatcher.h"

namespace halvetra {
namespace {

using Words = std::vector<std::string>;

constexpr OptionSpec kPort{"port", "p", ""};
// The empty second field means there is no short form, so a word such as -u must stay unmatched.
constexpr OptionSpec kSocket{"unix-socket", "", ""};

TEST(OptionMatcher, ReadsOptionValues) {
  struct Case {
    const char* name;
    OptionSpec option;
    Words words;
    // Kept apart from value because an option can be there without a usable value: {"--port"}
    // gives present true, no value, and the word stays in the list.
    bool present;
    std::optional<std::string> value;
    Words left;
  };
  const Case cases[] = {
      {"long form", kPort, {"--port", "80", "x"}, true, "80", {"x"}},
      {"short form", kPort, {"x", "-p", "80"}, true, "80", {"x"}},
      {"long form wins over an earlier short one",
       kPort,
       {"-p", "1", "--port", "2"},
       true,
       "2",
       {"-p", "1"}},
      {"only the first occurrence",
       kPort,
       {"--port", "1", "--port", "2"},
       true,
       "1",
       {"--port", "2"}},
      {"absent", kPort, {"serve"}, false, std::nullopt, {"serve"}},
      {"no next word", kPort, {"--port"}, true, std::nullopt, {"--port"}},
      {"an empty word is a value", kPort, {"--port", "", "x"}, true, "", {"x"}},
      {"a hyphen word is no value", kPort, {"--port", "-1"}, true, std::nullopt, {"--port", "-1"}},
      {"a backslash lets a hyphen through", kPort, {"--port", "\\-1"}, true, "-1", {}},
      {"only the first backslash goes", kPort, {"--port", "\\\\x"}, true, "\\x", {}},
      {"whole words only",
       kPort,
       {"--port=80", "-p80"},
       false,
       std::nullopt,
       {"--port=80", "-p80"}},
      {"no short form", kSocket, {"-u", "/s"}, false, std::nullopt, {"-u", "/s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // matchOption edits the list it is given, so each case works on a copy of its const row.
    Words words = c.words;
    OptionMatch match = matchOption(words, c.option);
    EXPECT_EQ(match.present, c.present);
    EXPECT_EQ(match.value, c.value);
    EXPECT_EQ(words, c.left);
  }
}

TEST(OptionMatcher, RemovesTheFirstFlagOnly) {
  constexpr OptionSpec help{"help", "h", ""};
  Words words = {"-h", "serve", "--help"};
  EXPECT_TRUE(matchFlag(words, help));
  // The long form goes first although -h stands earlier. The second call then takes -h, and the
  // third finds nothing.
  EXPECT_EQ(words, (Words{"-h", "serve"}));
  EXPECT_TRUE(matchFlag(words, help));
  EXPECT_EQ(words, (Words{"serve"}));
  EXPECT_FALSE(matchFlag(words, help));
  // Joined short letters are not split, so -hy does not count as -h.
  Words joined = {"-hy"};
  EXPECT_FALSE(matchFlag(joined, help));
}

// One past either end must give nothing, not a wrapped or clamped number. A single sign is allowed
// but needs a digit right after it, and blanks are not skipped.
TEST(OptionMatcher, ParsesSigned64BitDecimals) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"8080", 8080},
      {"+7", 7},
      {"-1", -1},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"abc", std::nullopt},
      {"80 ", std::nullopt},
      {" 80", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parseInt64(text), value) << text;
}

TEST(OptionMatcher, ParsesPortsFrom0To65535) {
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"0", 0},
      {"65535", 65535},
      {"+80", 80},
      {"65536", std::nullopt},
      {"70000", std::nullopt},
      {"-1", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"http", std::nullopt},
  };
  // The range has to be checked before narrowing to 16 bits: 65536 would otherwise become 0 and
  // 70000 would become 4464.
  for (const auto& [text, value] : cases) EXPECT_EQ(parsePort(text), value) << text;
}

}  // namespace
}  // namespace halvetra
