/*
 * Takes a handshake through extraction, parsing, signature and claims, stopping at the first
 * refusal. The key sits behind a mutex as a shared pointer, so it can be swapped while checks run.
 */
#include "token/TokenVerifier.h"

#include "token/BearerToken.h"

namespace halvetra {

bool signedWith(const TokenKey& key, const UnverifiedToken& token) {
  return token.algorithm == algorithmName(key.algorithm()) &&
         key.verifies(token.signingInput, token.signature);
}

TokenVerifier::TokenVerifier(std::string path, std::shared_ptr<const TokenKey> key,
                             std::optional<std::string> audience)
    : path_(std::move(path)), audience_(std::move(audience)), key_(std::move(key)) {}

// Hands out its own reference, so verification runs outside the lock and a replaced key lives
// until its last user is done.
std::shared_ptr<const TokenKey> TokenVerifier::key() const {
  std::lock_guard lock(mutex_);
  return key_;
}

TokenAlgorithm TokenVerifier::algorithm() const { return key()->algorithm(); }

Expected<std::optional<std::string>, TokenRefusal> TokenVerifier::check(
    const HttpRequest& request, std::optional<std::string> room, double now) const {
  auto token = bearerToken(request);
  if (!token.ok()) return token.error();
  auto read = readToken(*token);
  if (!read.ok()) return read.error();
  const UnverifiedToken& unverified = *read;
  // The signature comes before the claims, so a forged token learns nothing about expiry, audience
  // or room.
  if (!signedWith(*key(), unverified)) return TokenRefusal::BadSignature;
  return checkClaims(unverified.claims, {audience_, std::move(room)}, now);
}

Expected<TokenAlgorithm, std::string> TokenVerifier::reload() {
  // Reading and parsing happen before the lock is taken, so checks wait only for the pointer swap.
  auto loaded = TokenKey::load(path_);
  if (!loaded.ok()) return std::move(loaded).error();
  auto key = *std::move(loaded);
  TokenAlgorithm algorithm = key->algorithm();
  std::lock_guard lock(mutex_);
  key_ = std::move(key);
  return algorithm;
}

}  // namespace halvetra
