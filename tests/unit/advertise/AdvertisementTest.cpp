#include <gtest/gtest.h>

#include "advertise/Advertisement.h"

namespace halvetra {
namespace {

using std::chrono::milliseconds;

TEST(Advertisement, TakesOnlyNamesDnsSdCanCarry) {
  EXPECT_TRUE(isAdvertisableName("Ana's Laptop"));
  EXPECT_TRUE(isAdvertisableName("Unnamed"));
  EXPECT_TRUE(isAdvertisableName("B\xC3\xBCro"));
  EXPECT_TRUE(isAdvertisableName(std::string(63, 'a')));
  EXPECT_FALSE(isAdvertisableName(std::string(64, 'a')));
  EXPECT_FALSE(isAdvertisableName(""));
  EXPECT_FALSE(isAdvertisableName("bad \xFF byte"));
  EXPECT_FALSE(isAdvertisableName(std::string("nul\0inside", 10)));
}

TEST(Advertisement, ClientRetriesWaitOneSecondDoublingToHalfAMinute) {
  struct Case {
    milliseconds previous;
    milliseconds expected;
  } cases[] = {
      {milliseconds{0}, milliseconds{1'000}},  // after the start, or after a running client failed
      {milliseconds{1'000}, milliseconds{2'000}},    // doubling
      {milliseconds{8'000}, milliseconds{16'000}},   // doubling
      {milliseconds{16'000}, milliseconds{30'000}},  // capped, not 32 s
      {milliseconds{30'000}, milliseconds{30'000}},  // and held there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.previous.count());
    EXPECT_EQ(nextClientRetryDelay(c.previous), c.expected);
  }
}

}  // namespace
}  // namespace halvetra
