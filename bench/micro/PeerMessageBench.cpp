// What peer ids add to the work done once per message, before the fan-out:
// the reading, and with peer ids the copy with "from" inserted, each time
// with the frame encoded, against the reading without them. The fan-out
// itself, once per recipient, is the same with and without.
#include <benchmark/benchmark.h>

#include <string>

#include "Payloads.h"
#include "relay/PeerId.h"
#include "relay/PeerMessage.h"
#include "relay/RelayMessage.h"
#include "websocket/FrameEncoder.h"

namespace halvetra::bench {
namespace {

constexpr std::size_t kMessageSize = 200;

// A trickled ICE candidate as a browser sends it, for one peer, padded to size.
std::string candidateMessage(std::string_view to) {
  std::string text = R"({"type":"candidate","to":")" + std::string(to) +
                     R"(","candidate":"candidate:1 1 udp 2122260223 192.168.1.23 54321 typ host )"
                     R"(generation 0 ufrag Xk3p network-id 1","sdpMid":"0","sdpMLineIndex":0)";
  if (text.size() + 1 < kMessageSize) text.append(kMessageSize - 1 - text.size(), ' ');
  return text + "}";
}

std::string messageNamed(std::string_view name, const PeerId& target) {
  return name == "offer" ? offerMessage(kMessageSize) : candidateMessage(target.text());
}

void withoutPeerIds(benchmark::State& state, std::string_view name) {
  std::string message = messageNamed(name, PeerId::random());
  if (classifyRelayMessage(message).kind != RelayDecision::Kind::Forward) {
    state.SkipWithError("message not forwarded");
    return;
  }
  for (auto _ : state) {
    RelayDecision decision = classifyRelayMessage(message);
    benchmark::DoNotOptimize(decision);
    benchmark::DoNotOptimize(encodeFrame(Opcode::Text, message));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(message.size()));
  state.SetItemsProcessed(state.iterations());
}

// oneCopy: the frame written from the message's parts (senderFrame), with no
// joined copy first.
void withPeerIds(benchmark::State& state, std::string_view name, bool oneCopy) {
  PeerId sender = PeerId::random();
  std::string message = messageNamed(name, PeerId::random());
  if (classifyPeerMessage(message).kind != PeerMessage::Kind::Forward) {
    state.SkipWithError("message not forwarded");
    return;
  }
  for (auto _ : state) {
    PeerMessage decision = classifyPeerMessage(message);
    benchmark::DoNotOptimize(decision);
    if (oneCopy) {
      benchmark::DoNotOptimize(senderFrame(message, sender.text()));
    } else {
      benchmark::DoNotOptimize(encodeFrame(Opcode::Text, withSender(message, sender.text())));
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(message.size()));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(withoutPeerIds, offer, "offer");
BENCHMARK_CAPTURE(withPeerIds, offer, "offer", false);
BENCHMARK_CAPTURE(withPeerIds, offer_one_copy, "offer", true);
BENCHMARK_CAPTURE(withoutPeerIds, candidate_to_one, "candidate");
BENCHMARK_CAPTURE(withPeerIds, candidate_to_one, "candidate", false);
BENCHMARK_CAPTURE(withPeerIds, candidate_to_one_one_copy, "candidate", true);

}  // namespace
}  // namespace halvetra::bench
