// Encoding the frame a relayed message goes out in, once per message.
#include <benchmark/benchmark.h>

#include <string>

#include "Payloads.h"
#include "websocket/FrameEncoder.h"

namespace halvetra::bench {
namespace {

void encodeTextFrame(benchmark::State& state) {
  std::string payload = offerMessage(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(encodeFrame(Opcode::Text, payload));
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations());
}

// 300 B and 2 KB take the 7- and 16-bit length forms, 70 KB the 64-bit one.
BENCHMARK(encodeTextFrame)->ArgName("bytes")->Arg(300)->Arg(2048)->Arg(70 * 1024);

}  // namespace
}  // namespace halvetra::bench
