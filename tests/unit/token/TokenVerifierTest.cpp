#include "token/TokenVerifier.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include "token/TokenText.h"

namespace halvetra {
namespace {

std::string publicPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

std::string hs256(std::string_view secret, std::string_view header, std::string_view payload) {
  std::string input = test::signingInput(header, payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
  return input + "." + test::base64Url({reinterpret_cast<const char*>(mac), length});
}

// The comparison after libjwt's check is the defence: libjwt itself takes an
// HS256 token "signed" with a public key's PEM text as that text's HMAC.
TEST(TokenVerifier, OnlyTheKeysOwnAlgorithmSigns) {
  EVP_PKEY* pair = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_NE(pair, nullptr);
  const std::string pem = publicPem(pair);
  EVP_PKEY_free(pair);
  const TokenKey es256(TokenAlgorithm::ES256, pem);
  const TokenKey pemAsSecret(TokenAlgorithm::HS256, pem);
  const TokenKey secret(TokenAlgorithm::HS256, std::string(40, 'k'));
  const std::string payload = R"({"exp":4000000000})";

  const std::string confused = hs256(pem, R"({"alg":"HS256","typ":"JWT"})", payload);
  EXPECT_TRUE(signedWith(pemAsSecret, confused));
  EXPECT_FALSE(signedWith(es256, confused));

  const std::string good = hs256(secret.bytes(), R"({"alg":"HS256"})", payload);
  EXPECT_TRUE(signedWith(secret, good));
  EXPECT_FALSE(signedWith(secret, good.substr(0, good.size() - 2) + "AA"));
  EXPECT_FALSE(signedWith(es256, good));

  const std::string none = test::signingInput(R"({"alg":"none"})", payload) + ".";
  EXPECT_FALSE(signedWith(secret, none));
  EXPECT_FALSE(signedWith(es256, none));
}

}  // namespace
}  // namespace halvetra
