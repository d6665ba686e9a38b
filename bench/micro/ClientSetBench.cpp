// Finding a message's recipients: a snapshot of the set, less the sender.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "relay/ClientSet.h"

namespace halvetra::bench {
namespace {

// The set only needs identity; a small object stands in for a connection.
struct Peer {
  int id;
};

void snapshotRecipients(benchmark::State& state) {
  BasicClientSet<Peer> set;
  std::vector<std::shared_ptr<Peer>> peers;
  for (int i = 0; i < state.range(0); ++i) {
    peers.push_back(std::make_shared<Peer>(Peer{i}));
    set.insert(peers.back());
  }
  const auto& sender = peers.front();
  std::int64_t recipients = 0;
  for (auto _ : state) {
    auto snapshot = set.snapshot();
    recipients = 0;
    for (const auto& member : snapshot) {
      if (member != sender) ++recipients;
    }
    benchmark::DoNotOptimize(recipients);
  }
  if (recipients != state.range(0) - 1) state.SkipWithError("wrong number of recipients");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(snapshotRecipients)->ArgName("members")->Arg(10)->Arg(1000)->Arg(10000);

}  // namespace
}  // namespace halvetra::bench
