/*
 * Pins down what readStrictJson accepts and what it reports about accepted text: the kind of the
 * top value, the string of the first top-level "type", and the top-level members in order. Refused
 * text comes back as an empty optional, which the refusal and depth tests look for. Most tests
 * walk a table and put the row in a trace, so that a failure shows which input caused it.
 */
#include <gtest/gtest.h>

#include "text/StrictJson.h"

namespace halvetra {
namespace {

using Top = JsonShape::Top;

TEST(StrictJson, ReadsTheShapeAndTheFirstTopLevelType) {
  struct Case {
    std::string text;
    Top top;
    // Empty both when the top level has no "type" and when its first one is not a string. An empty
    // string is a value of its own: {"type":""} must give "", not nullopt.
    std::optional<std::string> type;
  };
  const Case cases[] = {
      {R"({"type":"offer","sdp":"v=0\r\n"})", Top::Object, "offer"},
      {" \t\r\n{ \"n\" : [1, {\"b\" : null}] , \"type\" : \"answer\" } \r\n", Top::Object,
       "answer"},
      {R"({"type":""})", Top::Object, ""},
      {R"({})", Top::Object, std::nullopt},
      {R"({"Type":"offer"})", Top::Object, std::nullopt},
      {R"({"inner":{"type":"offer"}})", Top::Object, std::nullopt},  // only the top level counts
      {R"({"typ\u0065":"escaped key"})", Top::Object, "escaped key"},
      {R"({"type":"first","type":"second"})", Top::Object, "first"},
      // The first "type" counts even when it is not a string.
      {R"({"type":1,"type":"later"})", Top::Object, std::nullopt},
      {R"({"type":null,"type":"later"})", Top::Object, std::nullopt},
      {R"({"type":{"type":"inner"},"type":"later"})", Top::Object, std::nullopt},
      {R"([{"type":"offer"}])", Top::Array, std::nullopt},
      {R"([])", Top::Array, std::nullopt},
      {R"( [1,"a",true,false,null,[],{}] )", Top::Array, std::nullopt},
      {R"("offer")", Top::Scalar, std::nullopt},
      {"true", Top::Scalar, std::nullopt},
      {"null", Top::Scalar, std::nullopt},
      {"-0", Top::Scalar, std::nullopt},
      {"-12.5E+3", Top::Scalar, std::nullopt},
      // Numbers are checked for their form only: past 64 bits and a double's range.
      {"123456789012345678901234567890", Top::Scalar, std::nullopt},
      {"1e400", Top::Scalar, std::nullopt},
      {R"({"type":"big","n":-123456789012345678901234567890.5e-99999})", Top::Object, "big"},
      // Escapes are decoded, surrogate pairs into one character.
      {R"({"type":"\"\\\/\b\f\n\r\t"})", Top::Object, "\"\\/\b\f\n\r\t"},
      {R"({"type":"caf\u00E9 \u20ac \ud83d\uDE00"})", Top::Object,
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {R"({"type":"\ud800\udc00\udbff\udfff"})", Top::Object, "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {R"({"type":"a\u0000b"})", Top::Object, std::string("a\0b", 3)},
      {"{\"type\":\"caf\xC3\xA9 \x7F\"}", Top::Object, "caf\xC3\xA9 \x7F"},  // raw bytes kept
      {"\"\xFF\"", Top::Scalar, std::nullopt},                               // not checked as UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto shape = readStrictJson(c.text);
    ASSERT_TRUE(shape.has_value());
    EXPECT_EQ(shape->top, c.top);
    EXPECT_EQ(shape->type, c.type);
  }
}

TEST(StrictJson, ListsTheTopLevelMembersDecoded) {
  using Members = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // The text must be one that parses, since the result is dereferenced without a check.
  auto members = [](std::string_view text) {
    Members found;
    auto shape = readStrictJson(text);
    // Copied into strings of their own, because shape ends with this call.
    for (auto& member : shape->members) found.emplace_back(member.name, member.string);
    return found;
  };
  EXPECT_EQ(
      members(R"( { "t\u006f" : "a\nb", "n":1e400, "o":{"x":"y"}, "t\u006f":null } )"),
      (Members{{"to", "a\nb"}, {"n", std::nullopt}, {"o", std::nullopt}, {"to", std::nullopt}}));
  // An array has no members of its own, and those of an object inside it are not at the top level.
  EXPECT_EQ(members(R"([{"a":"b"}])"), Members{});
}

TEST(StrictJson, RefusesWhatIsNotOneJsonValue) {
  // Held as std::string because two rows contain a NUL. Built from a plain literal, "{}\0" would
  // end before the zero byte and leave {}, which is valid JSON.
  const std::string cases[] = {
      "",
      " \r\n",
      "nope",
      "tru",
      "nul",
      "True",
      "'a'",
      "]",
      // Structure.
      R"({"type":"offer")",
      R"({"type":"offer"} x)",  // trailing garbage
      R"({} {})",
      R"([1,])",
      R"([1 2])",
      R"({"a":1,})",
      R"({"a"})",
      R"({"a" 1})",
      R"({a:1})",
      R"({"type":"offer" "x":1})",
      R"({"type"})",
      std::string("{}\0", 3),
      std::string("\0", 1),
      // Numbers.
      "01",
      "-01",
      "-",
      "+1",
      ".5",
      "1.",
      "1.e5",
      "1e",
      "1e+",
      "0x10",
      "NaN",
      "-Infinity",
      R"({"type":"a","n":123456789012345678901234567890,})",
      // Strings.
      R"("abc)",
      R"("abc\)",
      R"("\x")",
      R"("\U0041")",
      R"("\u12")",
      R"("\u12G4")",
      R"("\ud800")",  // a lone high surrogate
      R"("\ud800x")",
      R"("\ud800\n")",
      R"("\ud800\ud800")",  // high after high
      R"("\ud800\u0041")",
      R"("\udc00")",           // a lone low surrogate
      R"("\udc00\ud800")",     // a pair the wrong way round
      R"({"type":"\ud800"})",  // the decoded "type" too
      R"({"type":"\q"})",
      "\"a\tb\"",  // control characters must be escaped
      "\"a\nb\"",
      "\"\x01\"",
      "\"\x1F\"",
      "{\"type\":\"raw\ttab\"}",
      "{\"ty\x01pe\":1}",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(readStrictJson(text).has_value());
  }
}

TEST(StrictJson, LimitsHowDeeplyValuesNest) {
  // Wraps inside in n arrays: arrays(2, "0") is [[0]].
  auto arrays = [](int n, const std::string& inside) {
    return std::string(static_cast<std::size_t>(n), '[') + inside +
           std::string(static_cast<std::size_t>(n), ']');
  };
  // Does the same with objects: objects(2, "0") is {"a":{"a":0}}.
  auto objects = [](int n, const std::string& inside) {
    std::string text;
    for (int i = 0; i < n; ++i) text += R"({"a":)";
    return text + inside + std::string(static_cast<std::size_t>(n), '}');
  };
  struct Case {
    std::string text;
    bool accepted;
  };
  // What counts is how many arrays and objects enclose a value. In arrays(kMaxJsonDepth, "0") the
  // 0 has exactly kMaxJsonDepth around it and passes. In objects(kMaxJsonDepth, "[[]]") the inner
  // [] has all the objects and one array around it, one too many, although it is empty itself.
  const Case cases[] = {
      {arrays(kMaxJsonDepth, "0"), true},
      {arrays(kMaxJsonDepth + 1, "0"), false},
      {objects(kMaxJsonDepth, "0"), true},
      {objects(kMaxJsonDepth + 1, "0"), false},
      // An empty array or object inside kMaxJsonDepth others holds no value.
      {arrays(kMaxJsonDepth + 1, ""), true},
      {arrays(kMaxJsonDepth + 2, ""), false},
      {objects(kMaxJsonDepth, "{}"), true},
      {objects(kMaxJsonDepth, "[[]]"), false},
      // Far too deep: refused before the stack runs out.
      {std::string(1'000'000, '['), false},
  };
  for (const auto& c : cases) {
    // Only the first eight bytes and the size go into the trace, since one row is a million bytes
    // long.
    SCOPED_TRACE(c.text.substr(0, 8) + "... " + std::to_string(c.text.size()) + " bytes");
    EXPECT_EQ(readStrictJson(c.text).has_value(), c.accepted);
  }
}

}  // namespace
}  // namespace halvetra
