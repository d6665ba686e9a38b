/*
 * Draws waits from a RetryBackoff and compares them in milliseconds with the expected sequence:
 * doubling from the first wait, holding at the cap, and starting over after reset().
 */
#include <gtest/gtest.h>

#include <vector>

#include "net/RetryBackoff.h"

namespace halvetra {
namespace {

using std::chrono::milliseconds;

// Taken by reference because each next() advances the backoff, and the caller goes on with that
// same state.
std::vector<long> waits(RetryBackoff& backoff, int count) {
  std::vector<long> taken;
  for (int i = 0; i < count; ++i) taken.push_back(static_cast<long>(backoff.next().count()));
  return taken;
}

TEST(RetryBackoff, DoublesFromTheFirstWaitAndHoldsAtTheCap) {
  struct Case {
    const char* name;
    milliseconds first;
    std::vector<long> expected;
  } cases[] = {
      // The backplane's: 32 s is capped to 30 s, not skipped.
      {"half a second",
       milliseconds{500},
       {500, 1'000, 2'000, 4'000, 8'000, 16'000, 30'000, 30'000, 30'000}},
      // The DNS-SD client's.
      {"one second", milliseconds{1'000}, {1'000, 2'000, 4'000, 8'000, 16'000, 30'000, 30'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetryBackoff backoff(c.first, milliseconds{30'000});
    EXPECT_EQ(waits(backoff, static_cast<int>(c.expected.size())), c.expected);
  }
}

TEST(RetryBackoff, StartsOverAfterASuccess) {
  RetryBackoff backoff(milliseconds{500}, milliseconds{30'000});
  // The seventh wait already reaches 30000, so without the reset the next three would all be
  // 30000.
  waits(backoff, 20);  // long at the cap
  backoff.reset();
  EXPECT_EQ(waits(backoff, 3), (std::vector<long>{500, 1'000, 2'000}));
}

}  // namespace
}  // namespace halvetra
