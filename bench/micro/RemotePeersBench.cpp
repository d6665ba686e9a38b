// What a peer on another relay costs this one: the time to take its joined
// record, through the backplane's RemoteRelays into the Relay, and the bytes
// both keep for it (malloc's own count of the bytes in use, before and after;
// rooms are few, so the room objects count for little).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "backplane/RemoteRelays.h"
#include "relay/PeerId.h"
#include "relay/Relay.h"

namespace halvetra::bench {
namespace {

constexpr std::size_t kRelays = 4;
constexpr std::size_t kRooms = 100;

void rememberRemotePeers(benchmark::State& state) {
  const auto peers = static_cast<std::size_t>(state.range(0));
  const std::string user(static_cast<std::size_t>(state.range(1)), 'u');
  std::vector<std::string> ids;
  std::vector<std::string> instances;
  std::vector<std::string> rooms;
  for (std::size_t i = 0; i < peers; ++i) ids.emplace_back(PeerId::random().text());
  for (std::size_t i = 0; i < kRelays; ++i) instances.push_back(std::string(31, 'a') + "0123"[i]);
  for (std::size_t i = 0; i < kRooms; ++i) rooms.push_back("room-" + std::to_string(100 + i));

  double bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto relay = std::make_shared<Relay>(std::chrono::seconds(10), PeerIds::On);
    RemotePresence presence;
    presence.joined = [relay](std::string_view instance, const ChannelPeer& peer) {
      if (auto id = PeerId::parse(peer.id))
        relay->remoteJoined(instance, peer.room, *id, peer.user);
    };
    auto before = mallinfo2().uordblks;
    auto known = std::make_unique<RemoteRelays>(presence, makeLogger("bench"), "bench");
    auto now = std::chrono::steady_clock::now();
    state.ResumeTiming();
    for (std::size_t i = 0; i < peers; ++i) {
      ChannelRecord record;
      record.kind = ChannelRecordKind::Joined;
      record.instanceId = instances[i % kRelays];
      record.room = rooms[i % kRooms];
      record.id = ids[i];
      if (!user.empty()) record.user = user;
      known->receive(record, now);
    }
    state.PauseTiming();
    bytes = static_cast<double>(mallinfo2().uordblks - before) / static_cast<double>(peers);
    if (known->peerCount() != peers) state.SkipWithError("a peer was not taken");
    known.reset();
    relay.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_per_peer"] = bytes;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * peers));
}

BENCHMARK(rememberRemotePeers)
    ->ArgNames({"peers", "user_bytes"})
    ->Args({100000, 0})
    ->Args({100000, 256})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvetra::bench
