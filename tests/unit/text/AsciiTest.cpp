#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <string>

#include "text/Ascii.h"

namespace halvetra {
namespace {

// Every byte, against the C library in the C locale, which is ASCII's.
TEST(Ascii, ClassesAndCaseMatchTheCLocaleForEveryByte) {
  ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    char c = static_cast<char>(b);
    EXPECT_EQ(isAsciiDigit(c), std::isdigit(b) != 0);
    EXPECT_EQ(isAsciiAlpha(c), std::isalpha(b) != 0);
    EXPECT_EQ(isAsciiAlphanumeric(c), std::isalnum(b) != 0);
    EXPECT_EQ(isAsciiHexDigit(c), std::isxdigit(b) != 0);
    EXPECT_EQ(isBlank(c), std::isblank(b) != 0);
    EXPECT_EQ(asciiLower(c), static_cast<char>(std::tolower(b)));
  }
}

TEST(Ascii, LowersAndComparesOnlyAToZ) {
  EXPECT_EQ(asciiLowered("Redis://H\xC3\x89@[::A]"), "redis://h\xC3\x89@[::a]");
  EXPECT_TRUE(equalsIgnoringCase("Upgrade", "uPGRADE"));
  EXPECT_TRUE(equalsIgnoringCase("", ""));
  EXPECT_FALSE(equalsIgnoringCase("upgrade", "upgrades"));
  EXPECT_FALSE(equalsIgnoringCase("\xC3\x89", "\xC3\xA9"));  // É and é: not ASCII
  EXPECT_FALSE(equalsIgnoringCase("[", "{"));                // 0x5B and 0x7B differ by 32 too
}

TEST(Ascii, TrimsSpacesAndTabsAtBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t ", ""},
      {"a", "a"},
      {"\t a b \t", "a b"},
      {" \r\n", "\r\n"},  // line ends are no blanks
      {std::string_view("\0 ", 2), std::string_view("\0", 1)},
  };
  for (const auto& [text, trimmed] : cases) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(trimBlanks(text), trimmed);
  }
}

}  // namespace
}  // namespace halvetra
