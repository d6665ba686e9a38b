// What counting costs a relayed message: the three counts it makes, into the
// calling thread's own block.
#include <benchmark/benchmark.h>

#include "metrics/Counters.h"

namespace halvetra::bench {
namespace {

void countRelayedMessage(benchmark::State& state) {
  constexpr std::uint64_t kRecipients = 100;
  constexpr std::uint64_t kBytes = 300;
  for (auto _ : state) {
    count(Counter::MessagesRelayed);
    count(Counter::Deliveries, kRecipients);
    count(Counter::DeliveredBytes, kRecipients * kBytes);
  }
  CounterTotals totals = counterTotals();
  if (total(totals, Counter::Deliveries) <
      kRecipients * static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("counts went missing");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(countRelayedMessage);

}  // namespace
}  // namespace halvetra::bench
