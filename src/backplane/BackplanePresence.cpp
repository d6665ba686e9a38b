// Backplane's presence with peer ids: the records it publishes of its own
// peers, the hello, heartbeats, snapshots and bye, and what it makes of the
// other relays' records.

#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "backplane/Envelope.h"
#include "backplane/RedisLink.h"
#include "metrics/Counters.h"

namespace halvetra {

void Backplane::publishRecord(ChannelRecord record, bool presence) {
  // While disconnected, the snapshot sent on connecting tells it all.
  if (!connected() || !isValidRecord(record)) {
    count(Counter::BackplaneDropped);
    return;
  }
  record.instanceId = instanceId_;
  queue(encodeChannelRecord(record), presence);
}

void Backplane::publishJoined(std::string_view room, std::string_view id,
                              std::optional<std::string_view> user) {
  publishRecord({.kind = ChannelRecordKind::Joined, .room = room, .id = id, .user = user}, true);
}

void Backplane::publishLeft(std::string_view room, std::string_view id) {
  publishRecord({.kind = ChannelRecordKind::Left, .room = room, .id = id}, true);
}

void Backplane::publishMessage(std::string_view room, std::string_view from,
                               std::optional<std::string_view> to, std::string_view payload) {
  publishRecord(
      {.kind = ChannelRecordKind::Message, .room = room, .id = from, .to = to, .payload = payload},
      false);
}

bool Backplane::publishOwnInLoop(const std::string& envelope) {
  if (!reserve(envelope.size())) return false;
  publishInLoop(envelope);
  return true;
}

void Backplane::sayHelloInLoop() {
  ChannelRecord hello;
  hello.kind = ChannelRecordKind::Hello;
  hello.instanceId = instanceId_;
  if (publishOwnInLoop(encodeChannelRecord(hello))) helloSaid_ = std::chrono::steady_clock::now();
}

void Backplane::publishSnapshotInLoop() {
  std::vector<KnownPeer> peers = presence_.localPeers();
  std::vector<ChannelPeer> views;
  views.reserve(peers.size());
  for (const KnownPeer& peer : peers) {
    ChannelPeer view{peer.room, peer.id, peer.user};
    if (isValidPeer(view)) views.push_back(view);  // as publishJoined takes them
  }
  // Published one after the other in this one turn of the loop, so nothing
  // comes between the chunks.
  for (const std::string& chunk : encodeSnapshot(instanceId_, ++snapshotSerial_, views)) {
    if (!publishOwnInLoop(chunk)) {
      presenceDropped_.store(true);
      return;
    }
  }
}

void Backplane::scheduleHeartbeat() {
  heartbeatTimer_.expires_after(kHeartbeatPeriod);
  heartbeatTimer_.async_wait([this, generation = generation_](const std::error_code& error) {
    if (!error && generation == generation_ && !stopping_) heartbeatInLoop();
  });
}

void Backplane::heartbeatInLoop() {
  auto now = std::chrono::steady_clock::now();
  if (now - ownHeard_ > RemoteRelays::kSilenceLimit) {
    failInLoop(Fault::Unreachable, "our own heartbeat did not come back within " +
                                       std::to_string(RemoteRelays::kSilenceLimit.count() / 1000) +
                                       " s");
    return;
  }
  remote_->expire(now);
  remotePeers_.store(remote_->peerCount(), std::memory_order_relaxed);
  ChannelRecord heartbeat;
  heartbeat.kind = ChannelRecordKind::Heartbeat;
  heartbeat.instanceId = instanceId_;
  publishOwnInLoop(encodeChannelRecord(heartbeat));
  scheduleHeartbeat();
}

void Backplane::sayByeInLoop() {
  // From here on nothing more goes out, and what comes in is not taken.
  stopping_ = true;
  bool sent = false;
  if (connected_.exchange(false)) {
    setBackplaneConnected(false);
    ChannelRecord bye;
    bye.kind = ChannelRecordKind::Bye;
    bye.instanceId = instanceId_;
    sent = sendCommand(publisher_->context, &LinkCallbacks::onBye, nullptr,
                       {"PUBLISH", settings_.channel, encodeChannelRecord(bye)});
  }
  if (!sent) byeTaken();
}

void Backplane::byeTaken() {
  std::lock_guard lock(byeMutex_);
  byeTaken_ = true;
  byeDone_.notify_all();
}

void Backplane::receiveRecord(std::string_view text) {
  auto decoded = decodeChannelRecord(text);
  if (!decoded.ok()) {
    if (decoded.error() == EnvelopeRejection::WrongVersion && hasVersion(text, kEnvelopeVersion)) {
      otherKindHeard();
    } else {
      rejected(decoded.error());
    }
    return;
  }
  const ChannelRecord& record = *decoded;
  auto now = std::chrono::steady_clock::now();
  if (record.instanceId == instanceId_) {  // our own, back from Redis: the channel works
    ownHeard_ = now;
    return;
  }
  // An exception must not unwind through hiredis, which is C.
  try {
    RemoteRelays::Outcome outcome = remote_->receive(record, now);
    remotePeers_.store(remote_->peerCount(), std::memory_order_relaxed);
    count(outcome.accepted ? Counter::BackplaneReceived : Counter::BackplaneRejected);
    if (outcome.answer == RemoteRelays::Answer::Snapshot) {
      publishSnapshotInLoop();
    } else if (outcome.answer == RemoteRelays::Answer::Hello &&
               (!helloSaid_ || now - *helloSaid_ >= RemoteRelays::kSilenceLimit)) {
      // Not more often than that: at the start, the answers to our first
      // hello come behind what the others were saying already.
      sayHelloInLoop();
    }
  } catch (const std::exception& e) {
    log(logger_, LogLevel::Error, std::string("Backplane delivery failed: ") + e.what());
  }
}

}  // namespace halvetra
