// The token check a handshake pays with tokens on: finding the token, reading
// it, the signature (libjwt, which parses the PEM key for every token) and
// the claims, for each kind of key.
#include <benchmark/benchmark.h>
#include <jwt.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "token/TokenVerifier.h"

namespace halvetra::bench {
namespace {

struct Minted {
  std::shared_ptr<TokenVerifier> verifier;
  std::string token;
};

std::string pem(EVP_PKEY* key, bool secret) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (secret) {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(bio, key);
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

// A verifier for a fresh key of the kind, and a token it admits.
Minted mint(TokenAlgorithm algorithm) {
  std::string checkWith, signWith;
  jwt_alg_t alg = JWT_ALG_HS256;
  if (algorithm == TokenAlgorithm::HS256) {
    checkWith = signWith = std::string(48, 'k');
  } else {
    EVP_PKEY* key = algorithm == TokenAlgorithm::ES256 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                                       : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    checkWith = pem(key, false);
    signWith = pem(key, true);
    EVP_PKEY_free(key);
    alg = algorithm == TokenAlgorithm::ES256 ? JWT_ALG_ES256 : JWT_ALG_RS256;
  }
  char path[] = "/tmp/halvetra-token-bench-XXXXXX";
  int fd = ::mkstemp(path);
  ::close(fd);
  std::ofstream(path) << checkWith;
  auto loaded = TokenKey::load(path);
  ::unlink(path);
  Minted minted;
  if (auto* key = std::get_if<std::shared_ptr<const TokenKey>>(&loaded)) {
    minted.verifier = std::make_shared<TokenVerifier>("bench", *key, std::nullopt);
  }
  jwt_t* jwt = nullptr;
  jwt_new(&jwt);
  jwt_add_grant(jwt, "sub", "kiosk-3");
  jwt_add_grant_int(jwt, "exp", std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                        .count() +
                                    3600);
  jwt_set_alg(jwt, alg, reinterpret_cast<const unsigned char*>(signWith.data()),
              static_cast<int>(signWith.size()));
  char* token = jwt_encode_str(jwt);
  if (token) minted.token = token;
  free(token);  // jwt_encode_str hands over a malloc'd string
  jwt_free(jwt);
  return minted;
}

void checkToken(benchmark::State& state, TokenAlgorithm algorithm) {
  Minted minted = mint(algorithm);
  if (!minted.verifier || minted.token.empty()) {
    state.SkipWithError("no key or token");
    return;
  }
  HttpRequest request;
  request.target = "/?room=a&access_token=" + minted.token;
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (auto _ : state) {
    auto checked = minted.verifier->check(request, std::string("a"), now);
    benchmark::DoNotOptimize(checked);
    if (!std::holds_alternative<std::optional<std::string>>(checked)) {
      state.SkipWithError("refused");
      return;
    }
  }
}

BENCHMARK_CAPTURE(checkToken, ES256, TokenAlgorithm::ES256);
BENCHMARK_CAPTURE(checkToken, RS256, TokenAlgorithm::RS256);
BENCHMARK_CAPTURE(checkToken, HS256, TokenAlgorithm::HS256);

}  // namespace
}  // namespace halvetra::bench
