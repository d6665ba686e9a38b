/*
 * Pins down two decimal parsers that give nullopt unless the whole text is a number that fits the
 * requested type. parseDecimal takes digits alone, even for a signed type, while
 * parseSignedDecimal also takes one leading plus or minus.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "text/Decimal.h"

namespace halvetra {
namespace {

TEST(Decimal, ReadsDigitsAloneWithinTheType) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> number;
  };
  // Leading zeros do not mean octal, so 0080 is 80, while 65536 is one past the type's largest
  // value.
  const Case cases[] = {
      {"0", 0},   {"65535", 65535}, {"0080", 80},     {"65536", {}}, {"99999999999999999", {}},
      {"", {}},   {"+1", {}},       {"-0", {}},       {" 1", {}},    {"1 ", {}},
      {"1x", {}}, {"0x10", {}},     {"\xD9\xA1", {}},  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parseDecimal<std::uint16_t>(c.text), c.number);
  }
  // A signed type still takes no sign.
  EXPECT_EQ(parseDecimal<std::int64_t>("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseDecimal<std::int64_t>("-1"), std::nullopt);
}

TEST(Decimal, SignedTakesOneSignInFront) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> number;
  };
  // The magnitude of INT64_MIN is one more than INT64_MAX, so 9223372036854775808 is read with a
  // minus and refused without.
  const Case cases[] = {
      {"-9223372036854775808", INT64_MIN},
      {"+9223372036854775807", INT64_MAX},
      {"9223372036854775808", {}},
      {"-0", 0},
      {"+007", 7},
      {"+", {}},
      {"-", {}},
      {"+-5", {}},
      {"-+5", {}},
      {"--5", {}},
      {"- 5", {}},
      {"5-", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parseSignedDecimal<std::int64_t>(c.text), c.number);
  }
}

}  // namespace
}  // namespace halvetra
