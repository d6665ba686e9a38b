/*
 * Checks the JSON string writer in two ways: a table fixes the exact bytes it appends, quotes
 * included, and a round trip through readStrictJson shows that every ASCII character comes back
 * unchanged.
 */
#include <gtest/gtest.h>

#include "text/JsonString.h"
#include "text/StrictJson.h"

namespace halvetra {
namespace {

std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

TEST(JsonString, EscapesQuotesBackslashesAndControlCharactersOnly) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"(a"b\c/d)", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1B\x1F", 4), R"("\u0000\u0001\u001b\u001f")"},
      // DEL, C1 controls and the rest of UTF-8 are JSON's to carry as they are.
      {"\x7F caf\xC3\xA9 \xC2\x85 \xF0\x9F\x98\x80",
       "\"\x7F caf\xC3\xA9 \xC2\x85 \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(jsonString(c.text), c.written);
  }
}

TEST(JsonString, EveryAsciiCharacterReadsBackAsItself) {
  for (int code = 0; code < 0x80; ++code) {
    // The character sits between x and y, so an escape that swallows a neighbour or drops the
    // character changes the text read back.
    std::string text = std::string("x") + static_cast<char>(code) + "y";
    SCOPED_TRACE(code);
    std::string object = R"({"type":)" + jsonString(text) + "}";
    auto shape = readStrictJson(object);
    // The next check dereferences shape, so a refused object has to end the test here.
    ASSERT_TRUE(shape.has_value()) << object;
    EXPECT_EQ(shape->type, text);
  }
}

}  // namespace
}  // namespace halvetra
