#include "token/TokenKey.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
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

// The algorithm a PEM public key gives, or why it gives none.
std::variant<TokenAlgorithm, std::string> publicKeyAlgorithm(std::string_view pem) {
  std::vector<std::string_view> labels = pemLabels(pem);
  for (std::string_view label : labels) {
    if (label.find("PRIVATE KEY") != std::string_view::npos) {
      return std::string("a private key; the relay needs only the public one "
                         "(openssl pkey -pubout)");
    }
  }
  if (labels.empty() || labels.front() != "PUBLIC KEY") {
    return std::string("PEM, but not a PUBLIC KEY");
  }
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!key) return "a PUBLIC KEY that does not parse: " + openSslReason();
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_EC: {
      char group[64] = {};
      std::size_t length = 0;
      bool named = EVP_PKEY_get_group_name(key.get(), group, sizeof group, &length) == 1;
      ERR_clear_error();
      if (named && OBJ_txt2nid(group) == NID_X9_62_prime256v1) return TokenAlgorithm::ES256;
      return "an EC key on " + std::string(named ? group : "an unnamed curve") +
             "; ES256 needs P-256";
    }
    case EVP_PKEY_RSA: {
      int bits = EVP_PKEY_get_bits(key.get());
      if (bits >= static_cast<int>(kMinRsaBits)) return TokenAlgorithm::RS256;
      return "an RSA key of " + std::to_string(bits) + " bits; RS256 needs " +
             std::to_string(kMinRsaBits) + " or more";
    }
    default: {
      const char* type = EVP_PKEY_get0_type_name(key.get());
      return "a key of type " + std::string(type ? type : "unknown") +
             ", which is neither EC P-256 nor RSA";
    }
  }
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

TokenKey::TokenKey(TokenAlgorithm algorithm, std::string bytes)
    : algorithm_(algorithm), bytes_(std::move(bytes)) {}

TokenKey::~TokenKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::variant<std::shared_ptr<const TokenKey>, std::string> TokenKey::load(
    const std::string& path) {
  auto read = readRegularFile(path, kMaxKeyFileBytes);
  if (auto* refusal = std::get_if<FileRefusal>(&read)) {
    if (refusal->kind == FileRefusal::Kind::TooLarge) return std::string("over 64 KiB, no key");
    return "cannot read it: " + describe(*refusal);
  }
  std::string& content = std::get<std::string>(read);
  // Wiped on every way out, the key made of it included.
  struct Wipe {
    std::string& text;
    ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
  } wipe{content};
  if (std::string_view(content).starts_with(kPemBegin)) {
    auto algorithm = publicKeyAlgorithm(content);
    if (auto* why = std::get_if<std::string>(&algorithm)) return std::move(*why);
    return std::make_shared<const TokenKey>(std::get<TokenAlgorithm>(algorithm), content);
  }
  // The line end an editor or `echo` leaves is not part of the secret.
  std::size_t size = content.size();
  if (size > 0 && content[size - 1] == '\n') size -= size > 1 && content[size - 2] == '\r' ? 2 : 1;
  if (size < kMinSecretBytes) {
    return "a shared secret shorter than " + std::to_string(kMinSecretBytes) +
           " bytes; HS256 needs that many";
  }
  return std::make_shared<const TokenKey>(TokenAlgorithm::HS256, content.substr(0, size));
}

}  // namespace halvetra
