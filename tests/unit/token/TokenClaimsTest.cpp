/*
 * Follows a token through its two steps: readToken takes the text apart into an algorithm, a
 * signature and claims, without a key, and checkClaims then holds the claims against rules and a
 * time given by the caller. The tests of the first step encode JSON by hand. The test of the
 * second fills TokenClaims directly, so its rows need no encoded text.
 */
#include <gtest/gtest.h>

#include "support/TokenMint.h"
#include "token/TokenClaims.h"

namespace halvetra {
namespace {

using test::base64Url;

// The header and payload are encoded here, but sig is appended as it stands, so that a test can
// pass broken base64url such as c2ln==. The default c2ln decodes to the three bytes "sig".
std::string token(std::string_view header, std::string_view payload,
                  std::string_view sig = "c2ln") {
  return test::signingInput(header, payload) + "." + std::string(sig);
}

constexpr std::string_view kHeader = R"({"alg":"ES256","typ":"JWT"})";

TEST(TokenClaims, ReadsTheHeaderAndTheClaims) {
  auto read = readToken(token(
      kHeader,
      R"({"exp":1.8e9,"nbf":1700000000,"aud":["x",7,"relay"],"room":"class 4b","sub":"ana\u00e9\n"})"));
  ASSERT_TRUE(read.ok());
  const UnverifiedToken& es256 = read.value();
  const TokenClaims& claims = es256.claims;
  EXPECT_EQ(es256.algorithm, "ES256");
  EXPECT_EQ(es256.signature, "sig");
  EXPECT_EQ(claims.expires, 1.8e9);
  EXPECT_EQ(claims.notBefore, 1700000000.0);
  // The 7 in aud is left out without refusing the token, and the strings keep their order.
  EXPECT_EQ(claims.audience, (std::vector<std::string>{"x", "relay"}));
  EXPECT_TRUE(claims.hasRoom);
  EXPECT_EQ(claims.room, "class 4b");
  EXPECT_EQ(claims.user, "ana\xC3\xA9\n");

  // Names compare decoded; a room or sub of another kind is there, but no string.
  auto other = readToken(
      token(R"({"\u0061lg":"none"})", R"({"\u0065xp":1,"room":5,"sub":{},"aud":"a"})", ""));
  ASSERT_TRUE(other.ok());
  const UnverifiedToken& none = other.value();
  const TokenClaims& plain = none.claims;
  EXPECT_EQ(none.algorithm, "none");
  // This token ends in its second dot. The empty third part is a signature of no bytes, not a
  // missing part.
  EXPECT_EQ(none.signature, "");
  EXPECT_EQ(plain.expires, 1);
  // hasRoom tells a room claim of the wrong kind from an absent one, as room is empty in both
  // cases. checkClaims needs the difference: with a room asked for, the first is refused and the
  // second admitted.
  EXPECT_TRUE(plain.hasRoom);
  EXPECT_EQ(plain.room, std::nullopt);
  EXPECT_EQ(plain.user, std::nullopt);
  // A plain string in aud gives a list of one.
  EXPECT_EQ(plain.audience, std::vector<std::string>{"a"});
}

TEST(TokenClaims, RefusesWhatIsNotATokenAsMalformed) {
  // The longest sub that is accepted. The last row adds an x for 257 bytes and is refused, while
  // the check after the loop shows that 256 pass.
  const std::string sub256(256, 's');
  // Repeated alg, exp and room claims are refused, not settled in favour of the first or the last.
  // In "impossible length" the header is the single character a, which carries six bits and so not
  // even one byte.
  const std::pair<const char*, std::string> cases[] = {
      {"one part", "abc"},
      {"two parts", base64Url(kHeader) + "." + base64Url(R"({"exp":1})")},
      {"four parts", token(kHeader, R"({"exp":1})") + ".x"},
      {"padding", token(kHeader, R"({"exp":1})", "c2ln==")},
      {"standard alphabet", token(kHeader, R"({"exp":1})", "c2+/")},
      {"impossible length", "a." + base64Url(R"({"exp":1})") + ".c2ln"},
      {"header not JSON", token("{alg:ES256}", R"({"exp":1})")},
      {"header an array", token(R"(["ES256"])", R"({"exp":1})")},
      {"no alg", token(R"({"typ":"JWT"})", R"({"exp":1})")},
      {"alg not a string", token(R"({"alg":256})", R"({"exp":1})")},
      {"alg twice", token(R"({"alg":"ES256","alg":"none"})", R"({"exp":1})")},
      {"payload not JSON", token(kHeader, "exp=1")},
      {"payload a string", token(kHeader, R"("exp")")},
      {"no exp", token(kHeader, R"({"sub":"a"})")},
      {"exp a string", token(kHeader, R"({"exp":"1800000000"})")},
      {"exp null", token(kHeader, R"({"exp":null})")},
      {"exp twice", token(kHeader, R"({"exp":1,"exp":2e9})")},
      {"nbf not a number", token(kHeader, R"({"exp":1,"nbf":true})")},
      {"room twice", token(kHeader, R"({"exp":1,"room":"a","room":"b"})")},
      {"sub over 256 bytes", token(kHeader, R"({"exp":1,"sub":")" + sub256 + R"(x"})")},
  };
  for (const auto& [name, text] : cases) {
    auto read = readToken(text);
    ASSERT_FALSE(read.ok()) << name;
    EXPECT_EQ(read.error(), TokenRefusal::Malformed) << name;
  }
  auto longest = readToken(token(kHeader, R"({"exp":1,"sub":")" + sub256 + R"("})"));
  ASSERT_TRUE(longest.ok());
  EXPECT_EQ(longest.value().claims.user, sub256);
}

TEST(TokenClaims, ChecksTimesAudienceAndRoomAtAGivenClock) {
  // A fixed time in seconds, so the results do not depend on when the test runs.
  constexpr double kNow = 1'800'000'000;
  TokenClaims plain;
  plain.expires = kNow + 3600;
  // Each call changes a fresh copy of plain, so no row sees the changes of another.
  auto with = [&](auto change) {
    TokenClaims claims = plain;
    change(claims);
    return claims;
  };
  // Both rules are unset here, which leaves only the times to be checked.
  const ClaimRules anything{};
  const ClaimRules relay{"relay", std::nullopt};
  const ClaimRules roomA{std::nullopt, "a"};
  // An empty room is not the same as nullopt: it says that no room was asked for, and then any
  // room claim is refused, even one that is itself empty. With nullopt the claim is not looked at.
  const ClaimRules noRoom{std::nullopt, ""};
  struct Case {
    const char* name;
    TokenClaims claims;
    ClaimRules rules;
    // The inner optional is the user. A nullopt result therefore means accepted without a user,
    // not refused.
    Expected<std::optional<std::string>, TokenRefusal> result;
  };
  // The skew is 60 seconds, and its edge falls differently on the two sides: exp at kNow - 60 is
  // already expired, while nbf at kNow + 60 is still accepted. The half seconds in the rows beside
  // them show that fractions count. A token that fails both checks is reported as Expired.
  const Case cases[] = {
      {"valid", plain, anything, std::nullopt},
      {"the user", with([](auto& c) { c.user = "ana"; }), anything, "ana"},
      {"expired within the skew", with([](auto& c) { c.expires = kNow - 59.5; }), anything,
       std::nullopt},
      {"expired at the skew", with([](auto& c) { c.expires = kNow - 60; }), anything,
       TokenRefusal::Expired},
      {"expired long ago", with([](auto& c) { c.expires = 0; }), anything, TokenRefusal::Expired},
      {"not before, within the skew", with([](auto& c) { c.notBefore = kNow + 60; }), anything,
       std::nullopt},
      {"not before, beyond the skew", with([](auto& c) { c.notBefore = kNow + 60.5; }), anything,
       TokenRefusal::NotYetValid},
      {"expired and not yet valid", with([](auto& c) { c.expires = 0, c.notBefore = kNow + 1e6; }),
       anything, TokenRefusal::Expired},
      {"aud not looked at without an audience", with([](auto& c) { c.audience = {"other"}; }),
       anything, std::nullopt},
      {"aud names the audience", with([](auto& c) {
         c.audience = {"x", "relay"};
       }),
       relay, std::nullopt},
      {"aud names another", with([](auto& c) { c.audience = {"relay2"}; }), relay,
       TokenRefusal::WrongAudience},
      {"no aud", plain, relay, TokenRefusal::WrongAudience},
      {"room claim with rooms off", with([](auto& c) { c.hasRoom = true, c.room = "b"; }), anything,
       std::nullopt},
      {"no room claim admits to any room", plain, roomA, std::nullopt},
      {"the room asked for", with([](auto& c) { c.hasRoom = true, c.room = "a"; }), roomA,
       std::nullopt},
      {"another room", with([](auto& c) { c.hasRoom = true, c.room = "b"; }), roomA,
       TokenRefusal::WrongRoom},
      {"a room that is no string", with([](auto& c) { c.hasRoom = true; }), roomA,
       TokenRefusal::WrongRoom},
      {"a room claim, no room asked for", with([](auto& c) { c.hasRoom = true, c.room = ""; }),
       noRoom, TokenRefusal::WrongRoom},
      {"no room either way", plain, noRoom, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkClaims(c.claims, c.rules, kNow), c.result) << c.name;
  }
}

}  // namespace
}  // namespace halvetra
