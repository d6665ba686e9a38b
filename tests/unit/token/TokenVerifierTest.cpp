#include <gtest/gtest.h>

#include "support/TokenMint.h"
#include "token/TokenVerifier.h"

namespace halvetra {
namespace {

std::shared_ptr<const TokenKey> keyOf(std::string_view text) {
  auto key = TokenKey::fromText(text);
  return key.ok() ? *key : nullptr;
}

bool signs(const std::shared_ptr<const TokenKey>& key, const std::string& token) {
  auto read = readToken(token);
  return read.ok() && signedWith(*key, read.value());
}

constexpr std::string_view kPayload = R"({"exp":4000000000})";

TEST(TokenVerifier, EachKeyChecksItsOwnAlgorithmOnly) {
  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* otherEc = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048});
  ASSERT_TRUE(ec && otherEc && rsa);
  const std::string ecPem = test::publicPem(ec);
  const auto es256 = keyOf(ecPem);
  const auto rs256 = keyOf(test::publicPem(rsa));
  const auto hs256 = keyOf(std::string(40, 'k'));
  // The public key's text taken as a secret, as a careless check would (less
  // its first line, or it would be read as the PEM it is).
  const std::string pemText =
      ecPem.substr(ecPem.find('\n') + 1, ecPem.size() - ecPem.find('\n') - 2);
  const auto pemAsSecret = keyOf(pemText);
  ASSERT_TRUE(es256 && rs256 && hs256 && pemAsSecret);
  ASSERT_EQ(es256->algorithm(), TokenAlgorithm::ES256);
  ASSERT_EQ(rs256->algorithm(), TokenAlgorithm::RS256);

  const std::string es = test::signedToken(ec, R"({"alg":"ES256"})", kPayload);
  const std::string rs = test::signedToken(rsa, R"({"alg":"RS256"})", kPayload);
  const std::string hs = test::hs256Token(std::string(40, 'k'), R"({"alg":"HS256"})", kPayload);
  EXPECT_TRUE(signs(es256, es));
  EXPECT_TRUE(signs(rs256, rs));
  EXPECT_TRUE(signs(hs256, hs));
  for (const auto& [key, own] : {std::pair{es256, es}, {rs256, rs}, {hs256, hs}}) {
    for (const std::string& other : {es, rs, hs}) {
      if (other != own) {
        EXPECT_FALSE(signs(key, other)) << other;
      }
    }
    // A signature of the right shape for another payload.
    std::string swapped = own.substr(0, own.find('.') + 1) +
                          test::base64Url(R"({"exp":4000000001})") + own.substr(own.rfind('.'));
    EXPECT_FALSE(signs(key, swapped));
  }
  EXPECT_FALSE(signs(es256, test::signedToken(otherEc, R"({"alg":"ES256"})", kPayload)));

  // HS256 "signed" with the text of the ES256 key: an HMAC that holds for that
  // text, refused by the key it came from. So is none, under every key.
  const std::string confused = test::hs256Token(pemText, R"({"alg":"HS256"})", kPayload);
  EXPECT_TRUE(signs(pemAsSecret, confused));
  EXPECT_FALSE(signs(es256, confused));
  const std::string none = test::signingInput(R"({"alg":"none"})", kPayload) + ".";
  for (const auto& key : {es256, rs256, hs256}) EXPECT_FALSE(signs(key, none));
  EVP_PKEY_free(ec);
  EVP_PKEY_free(otherEc);
  EVP_PKEY_free(rsa);
}

}  // namespace
}  // namespace halvetra
