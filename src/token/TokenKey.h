#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "text/Expected.h"

struct evp_pkey_st;

namespace halvetra {

// The one signature algorithm a key accepts: the key decides it, never a token.
enum class TokenAlgorithm {
  ES256,  // a PEM public key on EC P-256
  RS256,  // a PEM RSA public key of 2048 bits or more
  HS256,  // a shared secret of at least 32 bytes
};

// "ES256", "RS256" or "HS256", as a token's header names it.
std::string_view algorithmName(TokenAlgorithm algorithm);

inline constexpr std::size_t kMinSecretBytes = 32;

// A key that tokens are checked with, read once: a public key parsed when it
// is loaded, not for every token (OpenSSL takes about a millisecond to read
// a PEM key, twenty times a whole plain handshake), or a shared secret,
// wiped when the key goes. Its bytes go to the signature check and nowhere else.
class TokenKey {
 public:
  // The key in the file at path, or why it cannot be one: a phrase that
  // names neither the path nor any byte of the file. A file that starts with
  // "-----BEGIN " is PEM and must hold a PUBLIC KEY; any other is a shared
  // secret, its raw bytes less one trailing LF or CRLF, and may hold no PEM.
  static Expected<std::shared_ptr<const TokenKey>, std::string> load(const std::string& path);
  // The same for text already read.
  static Expected<std::shared_ptr<const TokenKey>, std::string> fromText(std::string_view text);

  ~TokenKey();
  TokenKey(const TokenKey&) = delete;
  TokenKey& operator=(const TokenKey&) = delete;

  TokenAlgorithm algorithm() const { return algorithm_; }

  // Whether signature is this key's signature of signingInput under its own
  // algorithm: ECDSA P-256 with SHA-256 (r and s, 32 bytes each, RFC 7518
  // 3.4), RSASSA-PKCS1-v1_5 with SHA-256, or HMAC-SHA-256. Any thread.
  bool verifies(std::string_view signingInput, std::string_view signature) const;

 private:
  TokenKey(TokenAlgorithm algorithm, std::string secret, evp_pkey_st* publicKey);

  TokenAlgorithm algorithm_;
  std::string secret_;      // HS256
  evp_pkey_st* publicKey_;  // ES256, RS256; owned
};

}  // namespace halvetra
