#include "token/TokenKey.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <vector>

#include "file/ReadFile.h"

namespace halvetra {

namespace {

// A key file holds one key, a few KiB at most even for a large RSA key.
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;
constexpr std::size_t kMinRsaBits = 2048;
constexpr std::size_t kEs256Half = 32;  // r and s of a P-256 signature
constexpr std::string_view kPemBegin = "-----BEGIN ";

// The label of every PEM block in text ("PUBLIC KEY" for "-----BEGIN PUBLIC KEY-----").
std::vector<std::string_view> pemLabels(std::string_view text) {
  std::vector<std::string_view> labels;
  for (std::size_t at = text.find(kPemBegin); at != std::string_view::npos;
       at = text.find(kPemBegin, at + 1)) {
    std::size_t start = at + kPemBegin.size();
    std::size_t end = text.find("-----", start);
    if (end == std::string_view::npos) break;
    labels.push_back(text.substr(start, end - start));
  }
  return labels;
}

// OpenSSL's reason for the last failure, which names no byte of the input;
// the thread's error queue is left empty, so no later TLS call on it sees it.
std::string openSslReason() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason ? reason : "no reason given";
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The public key in pem, or why it is none the relay takes.
Expected<Pkey, std::string> publicKey(std::string_view pem) {
  std::vector<std::string_view> labels = pemLabels(pem);
  for (std::string_view label : labels) {
    if (label.find("PRIVATE KEY") != std::string_view::npos) {
      return std::string(
          "a private key; the relay needs only the public one "
          "(openssl pkey -pubout)");
    }
  }
  if (labels.empty() || labels.front() != "PUBLIC KEY") {
    return std::string("PEM, but not a PUBLIC KEY");
  }
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Pkey key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!key) return "a PUBLIC KEY that does not parse: " + openSslReason();
  return key;
}

// The algorithm key gives, or why it gives none.
Expected<TokenAlgorithm, std::string> publicKeyAlgorithm(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC: {
      char group[64] = {};
      std::size_t length = 0;
      bool named = EVP_PKEY_get_group_name(key, group, sizeof group, &length) == 1;
      ERR_clear_error();
      if (named && OBJ_txt2nid(group) == NID_X9_62_prime256v1) return TokenAlgorithm::ES256;
      return "an EC key on " + std::string(named ? group : "an unnamed curve") +
             "; ES256 needs P-256";
    }
    case EVP_PKEY_RSA: {
      int bits = EVP_PKEY_get_bits(key);
      if (bits >= static_cast<int>(kMinRsaBits)) return TokenAlgorithm::RS256;
      return "an RSA key of " + std::to_string(bits) + " bits; RS256 needs " +
             std::to_string(kMinRsaBits) + " or more";
    }
    default: {
      const char* type = EVP_PKEY_get0_type_name(key);
      return "a key of type " + std::string(type ? type : "unknown") +
             ", which is neither EC P-256 nor RSA";
    }
  }
}

const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// A JWS ES256 signature is r and s side by side; OpenSSL takes them DER-encoded.
std::string derSignature(std::string_view raw) {
  if (raw.size() != 2 * kEs256Half) return {};
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(bytesOf(raw), kEs256Half, nullptr);
  BIGNUM* s = BN_bin2bn(bytesOf(raw.substr(kEs256Half)), kEs256Half, nullptr);
  std::string der;
  if (sig && r && s && ECDSA_SIG_set0(sig, r, s) == 1) {
    r = s = nullptr;  // the signature owns them now
    unsigned char* out = nullptr;
    int length = i2d_ECDSA_SIG(sig, &out);
    if (length > 0)
      der.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
    OPENSSL_free(out);
  }
  BN_free(r);
  BN_free(s);
  ECDSA_SIG_free(sig);
  return der;
}

}  // namespace

std::string_view algorithmName(TokenAlgorithm algorithm) {
  switch (algorithm) {
    case TokenAlgorithm::ES256:
      return "ES256";
    case TokenAlgorithm::RS256:
      return "RS256";
    case TokenAlgorithm::HS256:
      return "HS256";
  }
  return "";
}

TokenKey::TokenKey(TokenAlgorithm algorithm, std::string secret, evp_pkey_st* publicKey)
    : algorithm_(algorithm), secret_(std::move(secret)), publicKey_(publicKey) {}

TokenKey::~TokenKey() {
  OPENSSL_cleanse(secret_.data(), secret_.size());
  EVP_PKEY_free(publicKey_);
}

Expected<std::shared_ptr<const TokenKey>, std::string> TokenKey::fromText(std::string_view text) {
  if (text.starts_with(kPemBegin)) {
    auto parsed = publicKey(text);
    if (!parsed.ok()) return std::move(parsed).error();
    Pkey key = *std::move(parsed);
    auto algorithm = publicKeyAlgorithm(key.get());
    if (!algorithm.ok()) return std::move(algorithm).error();
    return std::shared_ptr<const TokenKey>(new TokenKey(*algorithm, {}, key.release()));
  }
  // A public key that does not start the file (a blank line, a comment
  // before it) would otherwise become a secret that everyone has.
  if (text.find(kPemBegin) != std::string_view::npos) {
    return std::string("PEM, but not at the start of the file");
  }
  // The line end an editor or `echo` leaves is not part of the secret.
  std::size_t size = text.size();
  if (size > 0 && text[size - 1] == '\n') size -= size > 1 && text[size - 2] == '\r' ? 2 : 1;
  if (size < kMinSecretBytes) {
    return "a shared secret shorter than " + std::to_string(kMinSecretBytes) +
           " bytes; HS256 needs that many";
  }
  return std::shared_ptr<const TokenKey>(
      new TokenKey(TokenAlgorithm::HS256, std::string(text.substr(0, size)), nullptr));
}

Expected<std::shared_ptr<const TokenKey>, std::string> TokenKey::load(const std::string& path) {
  auto read = readRegularFile(path, kMaxKeyFileBytes);
  if (!read.ok()) {
    if (read.error().kind == FileRefusal::Kind::TooLarge) return std::string("over 64 KiB, no key");
    return "cannot read it: " + describe(read.error());
  }
  std::string& content = *read;
  auto key = fromText(content);
  OPENSSL_cleanse(content.data(), content.size());
  return key;
}

bool TokenKey::verifies(std::string_view signingInput, std::string_view signature) const {
  if (algorithm_ == TokenAlgorithm::HS256) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    bool made = HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
                     bytesOf(signingInput), signingInput.size(), mac, &length) != nullptr;
    bool holds =
        made && signature.size() == length && CRYPTO_memcmp(mac, signature.data(), length) == 0;
    OPENSSL_cleanse(mac, sizeof mac);
    return holds;
  }
  std::string der;
  if (algorithm_ == TokenAlgorithm::ES256) {
    der = derSignature(signature);
    if (der.empty()) return false;
    signature = der;
  }
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool holds = context &&
               EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, publicKey_) == 1 &&
               EVP_DigestVerify(context, bytesOf(signature), signature.size(),
                                bytesOf(signingInput), signingInput.size()) == 1;
  EVP_MD_CTX_free(context);
  // A failed check leaves OpenSSL's reasons on this loop's thread, where the
  // next TLS call would take them for its own.
  ERR_clear_error();
  return holds;
}

}  // namespace halvetra
