#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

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

// A key that tokens are checked with, as read from its file. A file that
// starts with "-----BEGIN " is PEM and must hold a PUBLIC KEY; any other is a
// shared secret, its raw bytes less one trailing LF or CRLF. The bytes go to
// the signature check and nowhere else, and are wiped when the key goes.
class TokenKey {
 public:
  // The key in the file at path, or why it cannot be one: a phrase that
  // names neither the path nor any byte of the file.
  static std::variant<std::shared_ptr<const TokenKey>, std::string> load(const std::string& path);

  TokenKey(TokenAlgorithm algorithm, std::string bytes);
  ~TokenKey();

  TokenKey(const TokenKey&) = delete;
  TokenKey& operator=(const TokenKey&) = delete;

  TokenAlgorithm algorithm() const { return algorithm_; }
  // The PEM text or the secret, for the signature check.
  std::string_view bytes() const { return bytes_; }

 private:
  TokenAlgorithm algorithm_;
  std::string bytes_;
};

}  // namespace halvetra
