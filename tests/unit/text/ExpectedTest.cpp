#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "log/Error.h"
#include "text/Expected.h"

namespace halvetra {
namespace {

Expected<std::unique_ptr<int>, std::string> made(bool works) {
  if (!works) return std::string("no");
  return std::make_unique<int>(7);
}

TEST(Expected, HoldsTheValueOrTheError) {
  auto good = made(true);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(**good, 7);
  std::unique_ptr<int> taken = *std::move(good);  // a value that only moves, moved out
  EXPECT_EQ(*taken, 7);

  auto bad = made(false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "no");

  // A value that an error type could never be mistaken for, nothing included.
  Expected<std::optional<std::string>> none = std::nullopt;
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  Expected<std::optional<std::string>> failed = Error::withDescription("bad");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().printedForm, "bad");
}

TEST(Expected, VoidIsNothingOrAnError) {
  Expected<void> fine;
  EXPECT_TRUE(fine.ok());
  Expected<void> failed = Error::withPrintedForm("incompatibleFlags");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(std::move(failed).error().printedForm, "incompatibleFlags");
}

}  // namespace
}  // namespace halvetra
