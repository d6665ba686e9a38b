#include <gtest/gtest.h>

#include <string>

#include "text/ControlCharacters.h"
#include "text/Utf8.h"

namespace halvetra {
namespace {

std::string utf8(char32_t c) {
  std::string s;
  appendUtf8(s, c);
  return s;
}

// "\xHH" for a value below 0x100.
std::string escapeOf(unsigned value) {
  constexpr char kHex[] = "0123456789ABCDEF";
  return {'\\', 'x', kHex[(value >> 4) & 0xF], kHex[value & 0xF]};
}

bool isControl(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

TEST(ControlCharacters, EscapesEveryControlCharacterAndKeepsEveryOtherCharacter) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c == 0xD800) c = 0xE000;  // surrogates are not scalar values
    std::string expected = utf8(c);
    if (isControl(c)) {
      expected = escapeOf(static_cast<unsigned>(c));
    }
    ASSERT_EQ(escapeControlCharacters("<" + utf8(c) + ">"), "<" + expected + ">")
        << static_cast<unsigned>(c);
  }
  // The class boundaries written out, so a fault shared with the loop's own escaping shows too.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\0", 1), "\\x00"},
      {"\x1F", "\\x1F"},
      {" ", " "},
      {"~", "~"},
      {"\x7F", "\\x7F"},
      {"\xC2\x80", "\\x80"},
      {"\xC2\x85", "\\x85"},  // NEXT LINE
      {"\xC2\x9F", "\\x9F"},
      {"\xC2\xA0", "\xC2\xA0"},
      {"\n", "\\x0A"},
      {"\r", "\\x0D"},
      {"\t", "\\x09"},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(escapeControlCharacters(text), escaped);
}

TEST(ControlCharacters, EscapesEachByteOutsideWellFormedUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x85", "\\x85"},  // a lone continuation byte
      {"a\x9B"
       "b",
       "a\\x9Bb"},                                   // a C1 byte on its own
      {"\xC0\x8A", "\\xC0\\x8A"},                    // line feed, overlong
      {"\xE0\x80\x8A", "\\xE0\\x80\\x8A"},           // the same in three bytes
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},           // a surrogate
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // past U+10FFFF
      {"\xE2\x82", "\\xE2\\x82"},                    // cut short
      {"a\xC2", "a\\xC2"},                           // cut short at the end
      {"\xC2\xC2\x85", "\\xC2\\x85"},                // the next lead starts afresh
      {"\xFF\xFE", "\\xFF\\xFE"},
      {"\xF0\x9F\x98\x80\xF0\x9F", "\xF0\x9F\x98\x80\\xF0\\x9F"},
  };
  for (const auto& [bytes, escaped] : cases) {
    SCOPED_TRACE(escaped);
    EXPECT_EQ(escapeControlCharacters(bytes), escaped);
    EXPECT_TRUE(isValidUtf8(escapeControlCharacters(bytes)));
  }
}

TEST(ControlCharacters, FindsEveryByteValueAtEveryPlaceInLongerText) {
  // Long enough for the eight-bytes-at-a-time scan, with the byte in each lane.
  for (int b = 0; b < 256; ++b) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text(20, 'x');
      text[at] = static_cast<char>(b);
      std::string expected = text;
      if (b < 0x20 || b >= 0x7F) {  // alone, a byte from 0x80 up is not UTF-8
        expected.replace(at, 1, escapeOf(static_cast<unsigned>(b)));
      }
      ASSERT_EQ(escapeControlCharacters(text), expected) << b << " at " << at;
    }
  }
}

TEST(ControlCharacters, AppendsAfterWhatIsThere) {
  std::string line = "TYPE ";
  appendEscapingControlCharacters(line, "caf\xC3\xA9\n\x1B]0;owned\x07\x1B[31mred");
  EXPECT_EQ(line, "TYPE caf\xC3\xA9\\x0A\\x1B]0;owned\\x07\\x1B[31mred");
  line = "TYPE ";
  appendEscapingControlCharacters(line, "");
  appendEscapingControlCharacters(line, "offer");
  EXPECT_EQ(line, "TYPE offer");
}

}  // namespace
}  // namespace halvetra
