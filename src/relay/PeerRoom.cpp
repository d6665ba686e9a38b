#include "relay/Relay.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "log/ConsoleLogSink.h"
#include "metrics/Counters.h"
#include "relay/PeerMessage.h"
#include "relay/RelayMessage.h"
#include "relay/Rooms.h"
#include "text/KeptTexts.h"

namespace halvetra {

namespace {

// A message for one member: traced as one that reaches one recipient.
void sendToOne(const std::string& type, SharedFrame frame, std::size_t size,
               WebSocketSession& recipient) {
  writeTraceLine(typeTraceLine(type));
  count(Counter::Deliveries);
  count(Counter::DeliveredBytes, size);
  writeTraceLine(kept::kSendTrace);
  recipient.sendFrame(std::move(frame));
}

// The member of members with that id, if one is.
const PeerSet::Entry* findMember(const PeerSet::Snapshot& members, const PeerId& id) {
  auto found = std::find_if(members.begin(), members.end(),
                            [&](const PeerSet::Entry& entry) { return entry.info == id; });
  return found == members.end() ? nullptr : &*found;
}

// Counts a message that is not forwarded under what it was.
void countDropped(PeerMessage::Kind kind) {
  switch (kind) {
    case PeerMessage::Kind::Malformed:
    case PeerMessage::Kind::Array:
      count(Counter::MessagesNotObject);
      return;
    case PeerMessage::Kind::NoType:
      count(Counter::MessagesNoType);
      return;
    case PeerMessage::Kind::ReservedType:
      count(Counter::MessagesReservedType);
      return;
    case PeerMessage::Kind::HasFrom:
      count(Counter::MessagesHasFrom);
      return;
    case PeerMessage::Kind::ToNotString:
      count(Counter::MessagesToNotString);
      return;
    case PeerMessage::Kind::Forward:
      return;
  }
}

std::optional<std::string_view> viewOf(const std::unique_ptr<const std::string>& user) {
  if (!user) return std::nullopt;
  return *user;
}

}  // namespace

// Under mutex_, the newcomer takes the room's members for its welcome and
// becomes one, so each member either is in the welcome and hears of the
// newcomer, or comes later and finds it in its own. The notices leave after
// the lock, from this thread: the welcome first, as nothing has reached the
// session yet (others post to its loop, which runs their frames after this),
// and the others' notice ahead of anything the newcomer sends.
void Relay::admitWithId(const std::shared_ptr<WebSocketSession>& session, const std::string& name,
                        std::optional<std::string> user) {
  PeerId id = PeerId::random();
  std::shared_ptr<PeerRoom> room;
  std::optional<PeerSet::Snapshot> others;  // let go of after the lock, as a set's lists are
  std::string welcome;
  Notices joined;
  {
    std::lock_guard lock(mutex_);
    room = roomLocked<PeerRoom>(name);
    others = room->members.snapshot();
    room->members.insert(session, id);
    if (user) room->rareLocked().users.emplace(session.get(), *user);
    const auto* remote = room->remoteLocked();
    std::vector<MemberView> present;
    present.reserve(others->size() + (remote ? remote->size() : 0));
    for (const auto& entry : *others) present.push_back(room->viewLocked(entry));
    if (remote) {
      for (const auto& [remoteId, remoteUser] : *remote) {
        present.push_back({remoteId.text(), viewOf(remoteUser)});
      }
    }
    MemberView self{id.text(), user};
    welcome = welcomeNotice(self, present);
    if (!presenceStopped_) {
      joined.add(*others, peerJoinedNotice(self));
      if (presence_.joined) presence_.joined(name, id, user);
    }
  }
  session->sendFrame(textFrame(welcome));
  joined.send();
  session->setHandler(std::move(room));
}

// Under mutex_, the member leaves, and those still there hear of it: they
// all heard of it joining, in their welcome or by a notice sent before.
void Relay::leaveWithId(PeerRoom& room, WebSocketSession& session) {
  Notices left;
  {
    std::lock_guard lock(mutex_);
    std::optional<PeerId> id = room.members.take(session.shared());
    room.forgetUserLocked(session);
    if (id && !presenceStopped_) {
      left.add(room.members.snapshot(), peerLeftNotice(id->text()));
      if (presence_.left) presence_.left(room.name(), *id);
    }
    dropIfEmptyLocked(room);
  }
  left.send();
}

void Relay::dropIfEmptyLocked(PeerRoom& room) {
  if (room.emptyLocked()) forgetLocked(room);
}

// The checks run before anything is traced, so a dropped message leaves no line.
void Relay::relayWithId(PeerRoom& room, WebSocketSession& sender, const std::string& text) {
  PeerMessage message = classifyPeerMessage(text);
  if (message.kind != PeerMessage::Kind::Forward) {
    countDropped(message.kind);
    if (message.kind == PeerMessage::Kind::Malformed) writeTraceLine(message.text);
    return;
  }
  auto [members, from] = room.members.snapshotWith(sender);
  if (!from) return;  // not a member: its handler is this room's only while it is one
  std::optional<PeerId> to;
  const PeerSet::Entry* here = nullptr;
  if (message.to) {
    to = PeerId::parse(*message.to);
    if (to && *to != *from) here = findMember(members, *to);
    if (!here && !(to && *to != *from && isRemoteMember(room, *to))) {
      count(Counter::MessagesToUnknown);
      return;
    }
  }
  count(Counter::MessagesRelayed);
  // The frame is written in one copy of the message; its payload is what
  // the other relays get.
  auto frame = std::make_shared<const std::string>(senderFrame(text, from->text()));
  std::string_view payload = framePayload(*frame);
  if (here) {
    sendToOne(message.text, frame, payload.size(), *here->member);
    return;
  }
  if (to) {
    writeTraceLine(typeTraceLine(message.text));  // its one recipient is elsewhere
  } else {
    sendToMembers(message.text, payload.size(), [&] { return frame; }, members, &sender);
  }
  if (presence_.message) presence_.message(room.name(), *from, to, payload);
}

bool Relay::isRemoteMember(const PeerRoom& room, const PeerId& id) const {
  std::lock_guard lock(mutex_);
  return room.hasRemoteLocked(id);
}

bool Relay::deliverFromRemote(std::string_view instance, std::string_view room, const PeerId& from,
                              std::optional<PeerId> to, std::string_view payload) {
  if (peerIds_ == PeerIds::Off) return false;
  RelayDecision decision = classifyRelayMessage(payload);
  if (decision.kind != RelayDecision::Kind::Forward) return false;
  std::shared_ptr<PeerRoom> target;
  {
    std::lock_guard lock(mutex_);
    auto known = instances_.find(instance);
    if (known == instances_.end()) return true;
    auto member = known->second.find(from);
    if (member == known->second.end() || member->second->name() != room) return true;
    target = member->second;
  }
  PeerSet::Snapshot members = target->members.snapshot();
  if (members.empty()) return true;
  if (!to) {
    sendToMembers(decision.text, payload, members, nullptr);
  } else if (const PeerSet::Entry* recipient = findMember(members, *to)) {
    sendToOne(decision.text, textFrame(payload), payload.size(), *recipient->member);
  }
  return true;
}

}  // namespace halvetra
