/*
 * Admits sessions and keeps track of the members that other relays report. Each remote member is
 * recorded twice, in instances_ under its relay and in its room's remote table with its user;
 * addRemoteLocked and removeRemoteLocked change both together. The public remote calls run these
 * under mutex_, gather the notices meanwhile and send them once the lock is released. An instance
 * left with no members loses its entry in instances_.
 */
#include "relay/Relay.h"

#include <mutex>
#include <unordered_set>

#include "log/ConsoleLogSink.h"
#include "metrics/Counters.h"
#include "relay/PeerMessage.h"
#include "relay/Rooms.h"
#include "text/KeptTexts.h"

namespace halvetra {

void Relay::admit(const std::shared_ptr<WebSocketSession>& session, const std::string& room,
                  std::optional<std::string> user) {
  writeTraceLine(kept::kConnectedTrace);
  count(Counter::PeersJoined);
  session->setKeepAliveInterval(keepAliveInterval_);
  if (peerIds_ == PeerIds::On) {
    admitWithId(session, room, std::move(user));
    return;
  }
  // The room that join returns becomes the session's handler. user goes unused on this path.
  session->setHandler(join(room, session));
}

void Relay::forgetLocked(const Room& room) {
  auto entry = rooms_.find(room.name());
  // The name may already belong to a newer room, so the entry goes only if it still points to this
  // one.
  if (entry != rooms_.end() && entry->second.lock().get() == &room) rooms_.erase(entry);
}

void Relay::addRemoteLocked(RemoteMembers& members, std::string_view room, const PeerId& id,
                            std::optional<std::string_view> user, Notices& notices) {
  if (members.contains(id)) return;
  std::shared_ptr<PeerRoom> target = roomLocked<PeerRoom>(room);
  auto [slot, added] = target->rareLocked().remote.try_emplace(id);
  // Returning before members.emplace keeps the id out of this instance's list, so this instance's
  // leaving cannot remove a member that another one holds.
  if (!added) return;  // another relay has it already: the first one keeps it
  if (user) slot->second = std::make_unique<const std::string>(*user);
  members.emplace(id, target);
  if (!presenceStopped_) {
    notices.add(target->members.snapshot(), peerJoinedNotice({id.text(), user}));
  }
}

void Relay::removeRemoteLocked(RemoteMembers& members, RemoteMembers::iterator member,
                               Notices& notices) {
  // The room and the id are taken out before the erase, which destroys the map's own copies. The
  // local pointer also keeps the room alive through the steps below, even if this was its last
  // holder.
  std::shared_ptr<PeerRoom> room = std::move(member->second);
  PeerId id = member->first;
  members.erase(member);
  room->rareLocked().remote.erase(id);
  room->trimLocked();
  if (!presenceStopped_) notices.add(room->members.snapshot(), peerLeftNotice(id.text()));
  dropIfEmptyLocked(*room);
}

Relay::RemoteMembers& Relay::instanceLocked(std::string_view instance) {
  auto found = instances_.find(instance);
  // A std::string is built only for a new instance; the lookup itself works on the view.
  if (found == instances_.end()) found = instances_.emplace(std::string(instance), RemoteMembers{}).first;
  return found->second;
}

void Relay::forgetIfEmptyLocked(std::string_view instance) {
  auto found = instances_.find(instance);
  if (found != instances_.end() && found->second.empty()) instances_.erase(found);
}

void Relay::remoteJoined(std::string_view instance, std::string_view room, const PeerId& id,
                         std::optional<std::string_view> user) {
  if (peerIds_ == PeerIds::Off) return;
  Notices joined;
  {
    std::lock_guard lock(mutex_);
    addRemoteLocked(instanceLocked(instance), room, id, user, joined);
    // instanceLocked may have made an entry for which addRemoteLocked then added nobody.
    forgetIfEmptyLocked(instance);
  }
  joined.send();
}

// The room named is the one it joined; an id is in one room only.
void Relay::remoteLeft(std::string_view instance, std::string_view /*room*/, const PeerId& id) {
  if (peerIds_ == PeerIds::Off) return;
  Notices left;
  {
    std::lock_guard lock(mutex_);
    auto known = instances_.find(instance);
    if (known == instances_.end()) return;
    auto member = known->second.find(id);
    if (member == known->second.end()) return;
    removeRemoteLocked(known->second, member, left);
    forgetIfEmptyLocked(instance);
  }
  left.send();
}

void Relay::remoteInstanceGone(std::string_view instance) {
  if (peerIds_ == PeerIds::Off) return;
  Notices left;
  {
    std::lock_guard lock(mutex_);
    auto known = instances_.find(instance);
    if (known == instances_.end()) return;
    // This refers into the entry at known, so that entry is erased only after the loop has emptied
    // it.
    RemoteMembers& members = known->second;
    while (!members.empty()) removeRemoteLocked(members, members.begin(), left);
    instances_.erase(known);
  }
  left.send();
}

void Relay::remoteSnapshot(std::string_view instance, std::span<const RoomMember> listed) {
  if (peerIds_ == PeerIds::Off) return;
  Notices changes;
  {
    std::lock_guard lock(mutex_);
    RemoteMembers& members = instanceLocked(instance);
    std::unordered_set<PeerId> ids;
    ids.reserve(listed.size());
    for (const RoomMember& member : listed) ids.insert(member.id);
    for (auto member = members.begin(); member != members.end();) {
      // Taken first, because removing member invalidates its iterator.
      auto next = std::next(member);
      if (!ids.contains(member->first)) removeRemoteLocked(members, member, changes);
      member = next;
    }
    // Members still listed are untouched and cause no notice: going from A, B to B, C announces
    // A's leaving and C's joining only. An id listed twice is added once.
    for (const RoomMember& member : listed) {
      std::optional<std::string_view> user;
      if (member.user) user = *member.user;
      addRemoteLocked(members, member.room, member.id, user, changes);
    }
    forgetIfEmptyLocked(instance);
  }
  changes.send();
}

std::vector<RoomMember> Relay::localMembers() const {
  std::vector<RoomMember> here;
  if (peerIds_ == PeerIds::Off) return here;
  std::lock_guard lock(mutex_);
  for (const auto& [name, slot] : rooms_) {
    // The cast relies on the check for PeerIds::Off above: with peer ids on, admit makes its rooms
    // as PeerRoom.
    auto room = std::static_pointer_cast<PeerRoom>(slot.lock());
    if (!room) continue;
    // The set holds members here only, so a room kept by remote members alone adds nothing.
    for (const auto& entry : room->members.snapshot()) {
      MemberView view = room->viewLocked(entry);
      here.push_back({name, entry.info, view.user ? std::optional<std::string>(*view.user)
                                                  : std::nullopt});
    }
  }
  return here;
}

void Relay::stopPresence() {
  std::lock_guard lock(mutex_);
  // Set under mutex_, so each join or leave sees one value throughout. Members still come and go
  // in the tables afterwards, just unannounced; notices gathered before this may still be on their
  // way out.
  presenceStopped_ = true;
}

std::vector<std::size_t> Relay::roomSizes() const {
  std::vector<std::size_t> sizes;
  std::lock_guard lock(mutex_);
  for (const auto& [name, entry] : rooms_) {
    auto room = entry.lock();
    // The lock() gives null for a room whose holders are gone but whose entry is still in the map.
    if (room && room->size() > 0) sizes.push_back(room->size());
  }
  return sizes;
}

}  // namespace halvetra
