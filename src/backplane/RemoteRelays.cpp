/*
 * Keeps a table of the other relays by instance id and turns their records into calls on
 * presence_. receive finds or creates the sender's entry, marks it as heard and passes the record
 * on by its kind, while expire and forgetAll remove entries through gone. Two counters run across
 * all entries: peers_ for ids in use and assembled_ for peers of unfinished snapshots.
 * roomForOneMore checks their sum against the limit, so code that changes an id set or an assembly
 * has to change its counter with it.
 */
#include "backplane/RemoteRelays.h"

#include <algorithm>
#include <utility>

#include "text/ControlCharacters.h"

namespace halvetra {

namespace {

// Text shorter than N is padded with NUL characters and longer text is cut at N, so two ids that
// agree in their first N characters share a key.
template <std::size_t N>
std::array<char, N> keyOf(std::string_view text) {
  std::array<char, N> key{};
  std::copy_n(text.begin(), std::min(N, text.size()), key.begin());
  return key;
}

// A view into key, valid no longer than the array itself; its length is N, any padding included.
template <std::size_t N>
std::string_view textOf(const std::array<char, N>& key) {
  return {key.data(), N};
}

}  // namespace

RemoteRelays::RemoteRelays(RemotePresence presence, LeveledLogger logger, std::string channel)
    : RemoteRelays(std::move(presence), std::move(logger), std::move(channel), Limits{}) {}

// The channel name is escaped once here because the log lines are its one use in this class.
RemoteRelays::RemoteRelays(RemotePresence presence, LeveledLogger logger, std::string channel,
                           Limits limits)
    : presence_(std::move(presence)),
      logger_(std::move(logger)),
      channel_(escapeControlCharacters(channel)),
      limits_(limits) {}

RemoteRelays::Outcome RemoteRelays::receive(const ChannelRecord& record, Clock::time_point now) {
  Outcome outcome;
  auto at = relays_.find(keyOf<kInstanceIdLength>(record.instanceId));
  bool known = at != relays_.end();
  if (!known) {
    // A goodbye from a relay not in the table has nothing to undo, and must not create an entry.
    if (record.kind == ChannelRecordKind::Bye) return outcome;
    if (relays_.size() >= limits_.relays) {
      if (!relaysLimitLogged_) {
        relaysLimitLogged_ = true;
        log(logger_, LogLevel::Warning,
            "Backplane: more than " + std::to_string(limits_.relays) + " other relays on channel " +
                channel_ + "; ignoring the records of any more until some are gone");
      }
      // A relay already in the table is not affected by the limit; this refuses records of new
      // ones. The warning flag is not reset, so it is logged once in the object's life.
      outcome.accepted = false;
      return outcome;
    }
    at = relays_.emplace(keyOf<kInstanceIdLength>(record.instanceId), Remote{}).first;
  }
  Remote& remote = at->second;
  // Set for every kind of record, so any traffic keeps a relay from expiring, not just heartbeats.
  remote.heard = now;
  // A relay this one did not know, heard in the middle of what it says: it
  // has peers this one missed, so ask. A hello, or a snapshot's first chunk,
  // is the start of all it says.
  bool start = record.kind == ChannelRecordKind::Hello ||
               (record.kind == ChannelRecordKind::Snapshot && record.index == 0);
  if (!known && !start) outcome.answer = Answer::Hello;

  std::string_view instance = record.instanceId;
  switch (record.kind) {
    case ChannelRecordKind::Hello:
      // A sender of hello gets this answer whether it was known or not; what is kept about it
      // stays until its own records change it.
      outcome.answer = Answer::Snapshot;
      break;
    case ChannelRecordKind::Heartbeat:
      break;
    case ChannelRecordKind::Bye:
      // Erases the entry, so at and remote are dangling afterwards and must not be used below.
      gone(at);
      break;
    case ChannelRecordKind::Joined:
      joined(remote, instance, record);
      break;
    case ChannelRecordKind::Left:
      left(remote, instance, record);
      break;
    case ChannelRecordKind::Message:
      outcome.accepted =
          presence_.message(instance, record.room, record.id, record.to, record.payload);
      break;
    case ChannelRecordKind::Snapshot:
      chunk(remote, instance, record);
      break;
  }
  return outcome;
}

void RemoteRelays::joined(Remote& remote, std::string_view instance, const ChannelRecord& record) {
  PeerKey key = keyOf<kRecordPeerIdLength>(record.id);
  // The duplicate test comes first, so that a repeated join at the limit does not log the warning.
  if (remote.ids.contains(key) || !roomForOneMore()) return;
  remote.ids.insert(key);
  ++peers_;
  presence_.joined(instance, {record.room, record.id, record.user});
}

void RemoteRelays::left(Remote& remote, std::string_view instance, const ChannelRecord& record) {
  // erase returns 0 for an id this relay does not have, including one that was ignored at the
  // limit, so peers_ goes down just for ids that were counted.
  if (remote.ids.erase(keyOf<kRecordPeerIdLength>(record.id)) == 0) return;
  --peers_;
  presence_.left(instance, record.room, record.id);
}

// Collects a snapshot chunk by chunk, in order. With a count of 3, chunks 0, 1 and 2 bring next to
// 1, 2 and 3, and the third goes on to replace the id set. Until then the relay's old peers stay
// in force.
void RemoteRelays::chunk(Remote& remote, std::string_view instance, const ChannelRecord& record) {
  if (record.index == 0) {
    // A new first chunk replaces a snapshot still in progress, whose peers have to leave
    // assembled_ first.
    dropAssembly(remote);
    remote.assembly = Assembly{record.serial, record.count, 0, {}};
  } else if (!remote.assembly || remote.assembly->serial != record.serial ||
             remote.assembly->count != record.count || remote.assembly->next != record.index) {
    // A chunk out of place: what was coming is incomplete, and stays unused.
    dropAssembly(remote);
    return;
  }
  Assembly& assembly = *remote.assembly;
  for (const ChannelPeer& peer : record.peers) {
    // What the relay has now goes when the snapshot is in, so it leaves room.
    if (!roomForOneMore(remote.ids.size())) break;
    // Own copies, because the assembly outlives this call and the record.
    assembly.peers.push_back({std::string(peer.room), std::string(peer.id),
                              peer.user ? std::optional<std::string>(*peer.user) : std::nullopt});
    ++assembled_;
  }
  if (++assembly.next < assembly.count) return;

  std::unordered_set<PeerKey, KeyHash> ids;
  ids.reserve(assembly.peers.size());
  std::vector<KnownPeer> peers;
  peers.reserve(assembly.peers.size());
  for (KnownPeer& peer : assembly.peers) {
    // The first entry of a repeated id wins, in whatever room it was listed.
    if (ids.insert(keyOf<kRecordPeerIdLength>(peer.id)).second) peers.push_back(std::move(peer));
  }
  assembled_ -= assembly.peers.size();
  // Needs the old id set, so it comes before the assignment: with 8 peers in all, 5 of them this
  // relay's, and 7 in the snapshot, the result is 10.
  peers_ = peers_ - remote.ids.size() + ids.size();
  remote.ids = std::move(ids);
  // Ends the life of assembly; the list passed to presence was moved out of it before.
  remote.assembly.reset();
  presence_.snapshot(instance, peers);
}

void RemoteRelays::dropAssembly(Remote& remote) {
  if (!remote.assembly) return;
  assembled_ -= remote.assembly->peers.size();
  remote.assembly.reset();
}

bool RemoteRelays::roomForOneMore(std::size_t replaced) {
  // With a limit of 10, peers_ 8, replaced 5 and assembled_ 6, 8 - 5 + 6 = 9 leaves room for one
  // more. The subtraction cannot wrap, since replaced is the size of an id set already counted in
  // peers_.
  if (peers_ - replaced + assembled_ < limits_.peers) return true;
  if (!peersLimitLogged_) {
    peersLimitLogged_ = true;
    log(logger_, LogLevel::Warning,
        "Backplane: the other relays on channel " + channel_ + " have more than " +
            std::to_string(limits_.peers) + " peers; ignoring the ones beyond");
  }
  return false;
}

RemoteRelays::Relays::iterator RemoteRelays::gone(Relays::iterator at) {
  dropAssembly(at->second);
  peers_ -= at->second.ids.size();
  // Copied before the erase destroys the key, because presence is told afterwards, when the
  // counters and the table are already up to date.
  InstanceKey instance = at->first;
  auto next = relays_.erase(at);
  presence_.gone(textOf(instance));
  return next;
}

void RemoteRelays::expire(Clock::time_point now) {
  for (auto at = relays_.begin(); at != relays_.end();) {
    // A relay silent for exactly kSilenceLimit stays; it has to be longer. gone returns the next
    // iterator, as the erased one cannot be advanced.
    at = now - at->second.heard > kSilenceLimit ? gone(at) : std::next(at);
  }
}

void RemoteRelays::forgetAll() {
  for (auto at = relays_.begin(); at != relays_.end();) at = gone(at);
}

}  // namespace halvetra
