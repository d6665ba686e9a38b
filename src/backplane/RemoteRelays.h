#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backplane/Envelope.h"
#include "log/LeveledLogger.h"

namespace halvetra {

// A peer with its own copies of its room, id and user.
struct KnownPeer {
  std::string room;
  std::string id;
  std::optional<std::string> user;

  friend bool operator==(const KnownPeer&, const KnownPeer&) = default;
};

// The relay's side of presence across relays, for a backplane with peer ids
// on. Every call but localPeers comes on the backplane's thread, with the
// instance id of the relay it is about.
struct RemotePresence {
  // A peer of that relay is in room.
  std::function<void(std::string_view instance, const ChannelPeer& peer)> joined;
  // It left.
  std::function<void(std::string_view instance, std::string_view room, std::string_view id)> left;
  // That relay and all its peers are gone.
  std::function<void(std::string_view instance)> gone;
  // The complete list of that relay's peers now, each id once.
  std::function<void(std::string_view instance, std::span<const KnownPeer> peers)> snapshot;
  // A message from peer from of that relay, for its room (to: for that one
  // peer only). False when the relay does not forward it.
  std::function<bool(std::string_view instance, std::string_view room, std::string_view from,
                     std::optional<std::string_view> to, std::string_view payload)>
      message;
  // This relay's own peers, for its snapshot. On the backplane's thread.
  std::function<std::vector<KnownPeer>()> localPeers;
};

// What this relay knows of the other relays on the channel, from their
// records: which are there, when each was last heard, and which peer ids
// each has. It tells presence what changes, and keeps it to what the records
// say: a relay's joined for an id it has is ignored (an id is in one room
// only), its left for one it does not have too, and a snapshot, once all its
// chunks are in, replaces what the relay had.
//
// Anyone who can publish on the channel can make up relays and peers, so
// what is kept has limits: kMaxRelays other relays, and kMaxPeers peers of
// all of them together (those of snapshots still coming in included). What
// goes beyond is ignored, with one warning for each limit.
//
// Kept per remote peer: its id, 16 bytes, in a hash set's node, about 45
// bytes with the node's allocation and its bucket; the relay keeps its room
// and user. Not thread-safe: the backplane's thread only. Time is passed in.
class RemoteRelays {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kMaxRelays = 64;
  static constexpr std::size_t kMaxPeers = kMaxSnapshotChunks * kSnapshotChunkPeers;
  // A relay not heard from for this long is gone.
  static constexpr std::chrono::milliseconds kSilenceLimit{5'000};

  struct Limits {
    std::size_t relays = kMaxRelays;
    std::size_t peers = kMaxPeers;
  };

  // What the backplane does after a record.
  enum class Answer {
    None,
    Snapshot,  // publish this relay's snapshot: the sender said hello
    Hello,     // ask for snapshots: a relay this one did not know spoke
  };
  struct Outcome {
    bool accepted = true;  // false: a message the relay did not forward
    Answer answer = Answer::None;
  };

  // channel names the channel in the log lines.
  RemoteRelays(RemotePresence presence, LeveledLogger logger, std::string channel);
  RemoteRelays(RemotePresence presence, LeveledLogger logger, std::string channel, Limits limits);

  // Takes a record of another relay, heard at now.
  Outcome receive(const ChannelRecord& record, Clock::time_point now);
  // Every relay silent since kSilenceLimit before now is gone.
  void expire(Clock::time_point now);
  // Every relay is gone: this one lost the channel.
  void forgetAll();

  // The peers of all the other relays.
  std::size_t peerCount() const { return peers_; }
  std::size_t relayCount() const { return relays_.size(); }

 private:
  // Fixed-size keys: no allocation for a lookup, nor for the key.
  using PeerKey = std::array<char, kRecordPeerIdLength>;
  using InstanceKey = std::array<char, kInstanceIdLength>;
  struct KeyHash {
    template <std::size_t N>
    std::size_t operator()(const std::array<char, N>& key) const {
      return std::hash<std::string_view>()(std::string_view(key.data(), N));
    }
  };
  // The chunks of a snapshot so far.
  struct Assembly {
    std::uint64_t serial = 0;
    std::size_t count = 0;
    std::size_t next = 0;
    std::vector<KnownPeer> peers;
  };
  struct Remote {
    Clock::time_point heard;
    std::unordered_set<PeerKey, KeyHash> ids;
    std::optional<Assembly> assembly;
  };

  void joined(Remote& remote, std::string_view instance, const ChannelRecord& record);
  void left(Remote& remote, std::string_view instance, const ChannelRecord& record);
  void chunk(Remote& remote, std::string_view instance, const ChannelRecord& record);
  void dropAssembly(Remote& remote);
  using Relays = std::unordered_map<InstanceKey, Remote, KeyHash>;
  // Tells presence and forgets the relay; the one after it.
  Relays::iterator gone(Relays::iterator at);
  // Whether one more peer fits, beside replaced peers about to go; logs the
  // first time one does not.
  bool roomForOneMore(std::size_t replaced = 0);

  const RemotePresence presence_;
  const LeveledLogger logger_;
  const std::string channel_;
  const Limits limits_;
  Relays relays_;
  std::size_t peers_ = 0;      // in all the relays' ids
  std::size_t assembled_ = 0;  // in all the assemblies
  bool relaysLimitLogged_ = false;
  bool peersLimitLogged_ = false;
};

}  // namespace halvetra
