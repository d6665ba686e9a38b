/*
 * Tests checking, repairing, appending and splitting of UTF-8 text. Two tests sweep all Unicode
 * scalar values against an encoder written here by hand. Tables add what a sweep of good
 * characters cannot reach: ill-formed bytes, and boundary encodings that do not depend on that
 * encoder.
 */
#include <gtest/gtest.h>

#include <vector>

#include "text/Utf8.h"

namespace halvetra {
namespace {

// A bare literal, so that it joins the literals beside it into one string. Keeping it apart also
// stops a following "b" from being read as another digit of the \xBD escape.
#define FFFD "\xEF\xBF\xBD"

// Takes scalar values only: a surrogate would get three bytes like its neighbours, so the sweeps
// below step over that range.
std::string encode(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // For U+20AC: 0xE0 | 0x2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

TEST(Utf8, KeepsEveryScalarValue) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c == 0xD800) c = 0xE000;  // surrogates are not scalar values
    // The brackets show that the character neither takes in nor damages the text on either side.
    std::string text = "<" + encode(c) + ">";
    ASSERT_TRUE(isValidUtf8(text)) << static_cast<unsigned>(c);
    ASSERT_EQ(repairUtf8(text), text) << static_cast<unsigned>(c);
  }
}

TEST(Utf8, ReplacesEachMaximalIllFormedSubpart) {
  // F1 80 80 is a sound beginning of a four-byte character, so it becomes one U+FFFD. ED A0 80
  // becomes three, because A0 cannot follow ED and no two of its bytes belong together.
  const std::pair<std::string, std::string> cases[] = {
      // The Unicode standard's own example.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d"},
      {"\xC0\xAF", FFFD FFFD},                    // overlong: C0 never leads
      {"\xE0\x80\xAF", FFFD FFFD FFFD},           // overlong three-byte form
      {"\xED\xA0\x80", FFFD FFFD FFFD},           // a surrogate
      {"\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},  // past U+10FFFF
      {"\xF0\x9F\x98", FFFD},                     // cut short: one for the lot
      {"\xE2\x82", FFFD},
      {"a\xC2", "a" FFFD},
      {"\xC2\xC2\xA9", FFFD "\xC2\xA9"},  // the next lead starts afresh
      {"\xFF\xFE", FFFD FFFD},
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL is a character
  };
  for (const auto& [bytes, text] : cases) {
    // Bytes are valid exactly when repair leaves them as they are, so one table serves both
    // functions. Only the NUL row is expected to be valid.
    EXPECT_EQ(isValidUtf8(bytes), bytes == text);
    EXPECT_EQ(repairUtf8(bytes), text);
  }
}

TEST(Utf8, AppendsEachScalarValueInItsEncoding) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c == 0xD800) c = 0xE000;
    // Starts with text in place, since appendUtf8 has to keep what the string already holds.
    std::string out = "<";
    appendUtf8(out, c);
    ASSERT_EQ(out, "<" + encode(c)) << static_cast<unsigned>(c);
  }
  // The boundaries written out, so a fault shared with encode() shows too.
  const std::pair<char32_t, std::string> cases[] = {
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [c, bytes] : cases) {
    std::string out;
    appendUtf8(out, c);
    EXPECT_EQ(out, bytes) << static_cast<unsigned>(c);
  }
}

TEST(Utf8, SplitsTextIntoCharacters) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"ab", {"a", "b"}},
      {"a" + encode(0xE9) + encode(0x20AC) + encode(0x1F600),
       {"a", encode(0xE9), encode(0x20AC), encode(0x1F600)}},
      {std::string("a\0b", 3), {"a", std::string(1, '\0'), "b"}},
      // Bytes are not checked: continuation bytes join whatever came before.
      {"a\x80\xBF", {"a\x80\xBF"}},
      {"\x80\x80z", {"\x80\x80", "z"}},  // the first byte always starts one
      {"\xE2\x82z", {"\xE2\x82", "z"}},
      {"\xC3\xA9\xC3", {"\xC3\xA9", "\xC3"}},
      {"\xFF\xFE", {"\xFF", "\xFE"}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto characters = utf8Characters(text);
    // Ends the test on a wrong count, as the loop uses one index for both lists.
    ASSERT_EQ(characters.size(), expected.size());
    // The sum of the sizes so far, so the pointer check also shows that the pieces follow one
    // another without gap or overlap.
    std::size_t offset = 0;
    for (std::size_t i = 0; i < characters.size(); ++i) {
      EXPECT_EQ(characters[i], expected[i]);
      EXPECT_EQ(characters[i].data(), text.data() + offset);  // a view into text
      offset += characters[i].size();
    }
  }
}

}  // namespace
}  // namespace halvetra
