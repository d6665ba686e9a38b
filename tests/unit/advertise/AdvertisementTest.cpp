/*
 * Checks the limits on an advertised name: 1 to 63 bytes of valid UTF-8, with no NUL.
 */
#include <gtest/gtest.h>

#include "advertise/Advertisement.h"

namespace halvetra {
namespace {

TEST(Advertisement, TakesOnlyNamesDnsSdCanCarry) {
  EXPECT_TRUE(isAdvertisableName("Ana's Laptop"));
  EXPECT_TRUE(isAdvertisableName("Unnamed"));
  EXPECT_TRUE(isAdvertisableName("B\xC3\xBCro"));
  EXPECT_TRUE(isAdvertisableName(std::string(63, 'a')));
  EXPECT_FALSE(isAdvertisableName(std::string(64, 'a')));
  EXPECT_FALSE(isAdvertisableName(""));
  EXPECT_FALSE(isAdvertisableName("bad \xFF byte"));
  // The explicit length of 10 keeps the NUL and "inside"; the literal alone would stop at "nul".
  EXPECT_FALSE(isAdvertisableName(std::string("nul\0inside", 10)));
}

}  // namespace
}  // namespace halvetra
