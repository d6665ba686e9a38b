// The TYPE trace line of every relayed message, escaped or not.
#include <benchmark/benchmark.h>

#include <string>

#include "relay/RelayMessage.h"

namespace halvetra::bench {
namespace {

void typeLine(benchmark::State& state, std::string type) {
  for (auto _ : state) benchmark::DoNotOptimize(typeTraceLine(type));
}

// The line as it was built before escaping, for scale.
void plainConcatenation(benchmark::State& state, std::string type) {
  for (auto _ : state) benchmark::DoNotOptimize("TYPE " + type);
}

BENCHMARK_CAPTURE(plainConcatenation, offer, std::string("offer"));
BENCHMARK_CAPTURE(typeLine, offer, std::string("offer"));
BENCHMARK_CAPTURE(plainConcatenation, long_ascii,
                  std::string("ice-candidate-from-the-second-peer"));
BENCHMARK_CAPTURE(typeLine, long_ascii, std::string("ice-candidate-from-the-second-peer"));
BENCHMARK_CAPTURE(typeLine, utf8,
                  std::string("Gr\xC3\xB6\xC3\x9F"
                              "e-\xE2\x9C\x93-\xF0\x9F\x98\x80"));
BENCHMARK_CAPTURE(typeLine, control_characters, std::string("a\nb\x1B[31mc\xC2\x85"));

}  // namespace
}  // namespace halvetra::bench
