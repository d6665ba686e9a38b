// The token check a handshake pays with tokens on: finding the token in the
// target, reading it, the signature with the key loaded once, and the claims,
// for each kind of key.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/TokenMint.h"
#include "token/TokenVerifier.h"

namespace halvetra::bench {
namespace {

struct Minted {
  std::shared_ptr<TokenVerifier> verifier;
  std::string token;
};

// A verifier for a fresh key of the kind, and a token it admits.
Minted mint(TokenAlgorithm algorithm) {
  std::string payload = R"({"sub":"kiosk-3","exp":)" +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count() +
                                       3600) +
                        "}";
  std::string header = R"({"alg":")" + std::string(algorithmName(algorithm)) + R"(","typ":"JWT"})";
  std::string keyText;
  Minted minted;
  if (algorithm == TokenAlgorithm::HS256) {
    keyText = std::string(48, 'k');
    minted.token = test::hs256Token(keyText, header, payload);
  } else {
    EVP_PKEY* key = algorithm == TokenAlgorithm::ES256
                        ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                        : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048});
    keyText = test::publicPem(key);
    minted.token = test::signedToken(key, header, payload);
    EVP_PKEY_free(key);
  }
  auto loaded = TokenKey::fromText(keyText);
  if (loaded.ok()) {
    minted.verifier = std::make_shared<TokenVerifier>("bench", *loaded, std::nullopt);
  }
  return minted;
}

void checkToken(benchmark::State& state, TokenAlgorithm algorithm) {
  Minted minted = mint(algorithm);
  if (!minted.verifier) {
    state.SkipWithError("no key");
    return;
  }
  HttpRequest request;
  request.target = "/?room=a&access_token=" + minted.token;
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (auto _ : state) {
    auto checked = minted.verifier->check(request, std::string("a"), now);
    benchmark::DoNotOptimize(checked);
    if (!checked.ok()) {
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
