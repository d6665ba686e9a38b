#include "token/TokenVerifier.h"

#include <jwt.h>
#include <openssl/err.h>

#include "token/BearerToken.h"

namespace halvetra {

namespace {

jwt_alg_t libjwtAlgorithm(TokenAlgorithm algorithm) {
  switch (algorithm) {
    case TokenAlgorithm::ES256:
      return JWT_ALG_ES256;
    case TokenAlgorithm::RS256:
      return JWT_ALG_RS256;
    case TokenAlgorithm::HS256:
      return JWT_ALG_HS256;
  }
  return JWT_ALG_INVAL;
}

}  // namespace

bool signedWith(const TokenKey& key, const std::string& token) {
  jwt_t* jwt = nullptr;
  std::string_view bytes = key.bytes();
  // libjwt takes the algorithm from the token's header and checks the
  // signature for that one: with an HS256 header it takes a public key's PEM
  // text for an HMAC secret. Comparing the algorithm afterwards is what
  // keeps a token from choosing how it is checked.
  int failed = jwt_decode(&jwt, token.c_str(), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  bool holds = failed == 0 && jwt && jwt_get_alg(jwt) == libjwtAlgorithm(key.algorithm());
  jwt_free(jwt);
  // A failed check leaves OpenSSL's reasons on this loop's thread, where the
  // next TLS call would take them for its own.
  ERR_clear_error();
  return holds;
}

TokenVerifier::TokenVerifier(std::string path, std::shared_ptr<const TokenKey> key,
                             std::optional<std::string> audience)
    : path_(std::move(path)), audience_(std::move(audience)), key_(std::move(key)) {}

std::shared_ptr<const TokenKey> TokenVerifier::key() const {
  std::lock_guard lock(mutex_);
  return key_;
}

TokenAlgorithm TokenVerifier::algorithm() const { return key()->algorithm(); }

std::variant<std::optional<std::string>, TokenRefusal> TokenVerifier::check(
    const HttpRequest& request, std::optional<std::string> room, double now) const {
  auto token = bearerToken(request);
  if (auto* refusal = std::get_if<TokenRefusal>(&token)) return *refusal;
  auto read = readToken(std::get<std::string>(token));
  if (auto* refusal = std::get_if<TokenRefusal>(&read)) return *refusal;
  const UnverifiedToken& unverified = std::get<UnverifiedToken>(read);
  std::shared_ptr<const TokenKey> current = key();
  // Another algorithm is a bad signature before any check: nothing of the
  // token decides how it is checked.
  if (unverified.algorithm != algorithmName(current->algorithm()) ||
      !signedWith(*current, std::get<std::string>(token))) {
    return TokenRefusal::BadSignature;
  }
  return checkClaims(unverified.claims, {audience_, std::move(room)}, now);
}

std::variant<TokenAlgorithm, std::string> TokenVerifier::reload() {
  auto loaded = TokenKey::load(path_);
  if (auto* why = std::get_if<std::string>(&loaded)) return std::move(*why);
  auto key = std::get<std::shared_ptr<const TokenKey>>(std::move(loaded));
  TokenAlgorithm algorithm = key->algorithm();
  std::lock_guard lock(mutex_);
  key_ = std::move(key);
  return algorithm;
}

}  // namespace halvetra
