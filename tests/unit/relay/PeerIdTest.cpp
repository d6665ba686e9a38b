/*
 * Checks that PeerId::parse takes just the ids of 16 base64url characters and that PeerId::random
 * makes ids that parse back to themselves, do not repeat and vary in every place.
 */
#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include "relay/PeerId.h"

namespace halvetra {
namespace {

TEST(PeerId, ParsesExactlySixteenBase64UrlCharacters) {
  auto parsed = PeerId::parse("AZaz09-_AZaz09-_");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->text(), "AZaz09-_AZaz09-_");

  // The last entry gives its length, as the constructor would otherwise stop at the NUL and leave
  // 15 characters.
  const std::string refused[] = {
      "",
      "AAAAAAAAAAAAAAA",    // 15
      "AAAAAAAAAAAAAAAAA",  // 17
      "AAAAAAAAAAAAAAA=",   // padding
      "AAAAAAAAAAAAAAA+",   // base64, not base64url
      "AAAAAAAAAAAAAAA/",
      "AAAAAAAA AAAAAAA",
      "AAAAAAAAAAAAAA\xC3\xA9",  // 16 bytes, one of them not ASCII
      std::string("AAAAAAAAAAAAAAA\0", 16),
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(PeerId::parse(text).has_value());
  }
}

TEST(PeerId, RandomIdsAreDistinctAndUseEveryCharacterInEveryPlace) {
  // Enough ids that a given character is missing from a given place with a chance of only
  // (63/64)^10000, so the test does not fail by bad luck.
  constexpr int kIds = 10'000;
  std::unordered_set<PeerId> ids;
  std::array<std::set<char>, kPeerIdLength> seen;
  for (int i = 0; i < kIds; ++i) {
    PeerId id = PeerId::random();
    auto parsed = PeerId::parse(id.text());
    ASSERT_TRUE(parsed.has_value()) << id.text();
    EXPECT_EQ(*parsed, id);
    ids.insert(id);
    for (std::size_t at = 0; at < kPeerIdLength; ++at) seen[at].insert(id.text()[at]);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kIds));
  // Each place carries six random bits: all 64 characters turn up in it.
  for (std::size_t at = 0; at < kPeerIdLength; ++at) EXPECT_EQ(seen[at].size(), 64u) << at;
}

}  // namespace
}  // namespace halvetra
