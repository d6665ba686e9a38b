// The relay's decision on each text message: forward, ignore or refuse.
#include <benchmark/benchmark.h>

#include <string>

#include "Payloads.h"
#include "relay/RelayMessage.h"

namespace halvetra::bench {
namespace {

using Kind = RelayDecision::Kind;

std::string messageOf(Kind kind, std::int64_t size) {
  auto bytes = static_cast<std::size_t>(size);
  switch (kind) {
    case Kind::Forward:
      return offerMessage(bytes);
    case Kind::NoType:
      return untypedMessage(bytes);
    case Kind::Array:
      return "[" + untypedMessage(bytes - 2) + "]";
    case Kind::Malformed: {
      // An offer missing its closing brace: all of it is read before it fails.
      std::string text = offerMessage(bytes + 1);
      text.pop_back();
      return text;
    }
  }
  return {};
}

void classify(benchmark::State& state, Kind kind) {
  std::string message = messageOf(kind, state.range(0));
  if (classifyRelayMessage(message).kind != kind) {
    state.SkipWithError("message classified as something else");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(classifyRelayMessage(message));
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(classify, forward, Kind::Forward)->ArgName("bytes")->Arg(300)->Arg(2048);
BENCHMARK_CAPTURE(classify, ignore, Kind::NoType)->ArgName("bytes")->Arg(300)->Arg(2048);
BENCHMARK_CAPTURE(classify, malformed, Kind::Malformed)->ArgName("bytes")->Arg(300)->Arg(2048);

}  // namespace
}  // namespace halvetra::bench
