#include "relay/Relay.h"

#include <algorithm>
#include <unordered_set>

#include "log/ConsoleLogSink.h"
#include "metrics/Counters.h"
#include "relay/PeerMessage.h"
#include "relay/RelayMessage.h"
#include "text/KeptTexts.h"
#include "websocket/FrameEncoder.h"

namespace halvetra {

namespace {

using PeerSet = BasicClientSet<WebSocketSession, PeerId>;

WebSocketSession* sessionOf(const ClientSet::Item& member) { return member.get(); }
WebSocketSession* sessionOf(const PeerSet::Item& entry) { return entry.member.get(); }

SharedFrame textFrame(std::string_view text) {
  return std::make_shared<const std::string>(encodeFrame(Opcode::Text, text));
}

// Traces a message of that type, size bytes long, and hands its frame to
// every member of members but the sender (none for a message from another
// relay). The frame is made once, and only when someone gets it.
template <typename Snapshot, typename MakeFrame>
void sendToMembers(const std::string& type, std::size_t size, MakeFrame makeFrame,
                   const Snapshot& members, const WebSocketSession* sender) {
  writeTraceLine(typeTraceLine(type));
  auto recipients = static_cast<std::size_t>(std::count_if(
      members.begin(), members.end(), [&](const auto& member) { return sessionOf(member) != sender; }));
  if (recipients == 0) return;
  count(Counter::Deliveries, recipients);
  count(Counter::DeliveredBytes, recipients * size);
  // One line per recipient, queued under one lock; the frame is encoded once and shared.
  writeTraceLine(kept::kSendTrace, recipients);
  SharedFrame frame = makeFrame();
  for (const auto& member : members) {
    if (sessionOf(member) != sender) sessionOf(member)->sendFrame(frame);
  }
}

template <typename Snapshot>
void sendToMembers(const std::string& type, std::string_view text, const Snapshot& members,
                   const WebSocketSession* sender) {
  sendToMembers(type, text.size(), [&] { return textFrame(text); }, members, sender);
}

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

class Relay::Room : public WebSocketSession::Handler {
 public:
  explicit Room(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  // Its members on this relay.
  virtual std::size_t size() const = 0;

 private:
  const std::string name_;
};

// One handler serves every member of a room, so a member costs no handler of its own.
class Relay::BroadcastRoom final : public Room {
 public:
  BroadcastRoom(std::shared_ptr<Relay> relay, std::string name)
      : Room(std::move(name)), relay_(std::move(relay)) {}

  void onText(WebSocketSession& sender, std::string&& text) override {
    if (relayText(text, members, sender) && relay_->publish_) relay_->publish_(name(), text);
  }

  void onClosed(WebSocketSession& session) override {
    count(Counter::PeersLeft);
    relay_->leave(*this, session.shared());
  }

  std::size_t size() const override { return members.size(); }

  ClientSet members;

 private:
  const std::shared_ptr<Relay> relay_;
};

// A room whose members have ids. Its members on other relays hold it as its
// members here do, and the relay holds those: so it holds the relay weakly,
// and a relay that is gone has nothing more to tell.
class Relay::PeerRoom final : public Room {
 public:
  PeerRoom(const std::shared_ptr<Relay>& relay, std::string name)
      : Room(std::move(name)), relay_(relay) {}

  void onText(WebSocketSession& sender, std::string&& text) override {
    if (auto relay = relay_.lock()) relay->relayWithId(*this, sender, text);
  }

  void onClosed(WebSocketSession& session) override {
    count(Counter::PeersLeft);
    if (auto relay = relay_.lock()) relay->leaveWithId(*this, session);
  }

  std::size_t size() const override { return members.size(); }

  PeerSet members;

  // The rest under the relay's mutex_. Users and members on other relays are
  // rare, so a room has no room for them until it has one: an empty map
  // costs more than a room of one member's id.
  struct Rare {
    std::unordered_map<const WebSocketSession*, std::string> users;  // of members here
    std::unordered_map<PeerId, std::unique_ptr<const std::string>> remote;  // on other relays
  };
  Rare& rareLocked() {
    if (!rare_) rare_ = std::make_unique<Rare>();
    return *rare_;
  }
  // Lets go of what no longer holds anything.
  void trimLocked() {
    if (rare_ && rare_->users.empty() && rare_->remote.empty()) rare_.reset();
  }
  void forgetUserLocked(const WebSocketSession& session) {
    if (!rare_) return;
    rare_->users.erase(&session);
    trimLocked();
  }
  const std::unordered_map<PeerId, std::unique_ptr<const std::string>>* remoteLocked() const {
    return rare_ ? &rare_->remote : nullptr;
  }
  bool hasRemoteLocked(const PeerId& id) const { return rare_ && rare_->remote.contains(id); }

  bool emptyLocked() const { return members.size() == 0 && !rare_; }

  // What the welcome and the notices say of a member here.
  MemberView viewLocked(const PeerSet::Entry& entry) const {
    if (!rare_) return {entry.info.text(), std::nullopt};
    auto user = rare_->users.find(entry.member.get());
    if (user == rare_->users.end()) return {entry.info.text(), std::nullopt};
    return {entry.info.text(), user->second};
  }

 private:
  const std::weak_ptr<Relay> relay_;
  std::unique_ptr<Rare> rare_;
};

// Notices made under mutex_, to be sent once it is let go of: each goes to
// every member of its list.
struct Relay::Notices {
  std::vector<std::pair<PeerSet::Snapshot, std::string>> pending;

  void add(PeerSet::Snapshot recipients, std::string notice) {
    if (!recipients.empty()) pending.emplace_back(std::move(recipients), std::move(notice));
  }
  void send() const {
    for (const auto& [recipients, notice] : pending) {
      auto frame = textFrame(notice);
      for (const auto& entry : recipients) entry.member->sendFrame(frame);
    }
  }
};

void Relay::admit(const std::shared_ptr<WebSocketSession>& session, const std::string& room,
                  std::optional<std::string> user) {
  writeTraceLine(kept::kConnectedTrace);
  count(Counter::PeersJoined);
  session->setKeepAliveInterval(keepAliveInterval_);
  if (peerIds_ == PeerIds::On) {
    admitWithId(session, room, std::move(user));
    return;
  }
  session->setHandler(join(room, session));
}

// Every room of a relay is of the one kind its peer ids make.
template <typename Kind>
std::shared_ptr<Kind> Relay::roomLocked(std::string_view name) {
  std::weak_ptr<Room>& slot = rooms_[std::string(name)];
  auto room = std::static_pointer_cast<Kind>(slot.lock());
  if (!room) {
    room = std::make_shared<Kind>(shared_from_this(), std::string(name));
    slot = room;
  }
  return room;
}

void Relay::forgetLocked(const Room& room) {
  auto entry = rooms_.find(room.name());
  if (entry != rooms_.end() && entry->second.lock().get() == &room) rooms_.erase(entry);
}

std::shared_ptr<Relay::BroadcastRoom> Relay::join(const std::string& name,
                                                  std::shared_ptr<WebSocketSession> session) {
  std::lock_guard lock(mutex_);
  auto room = roomLocked<BroadcastRoom>(name);
  room->members.insert(std::move(session));
  return room;
}

void Relay::leave(BroadcastRoom& room, const std::shared_ptr<WebSocketSession>& session) {
  std::lock_guard lock(mutex_);
  room.members.remove(session);
  if (room.members.size() == 0) forgetLocked(room);
}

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

bool Relay::deliver(std::string_view room, std::string_view text) {
  if (peerIds_ == PeerIds::On) return false;
  RelayDecision decision = classifyRelayMessage(text);
  if (decision.kind != RelayDecision::Kind::Forward) return false;
  std::shared_ptr<BroadcastRoom> target;
  {
    std::lock_guard lock(mutex_);
    auto entry = rooms_.find(std::string(room));
    if (entry != rooms_.end()) target = std::static_pointer_cast<BroadcastRoom>(entry->second.lock());
  }
  if (target) sendToMembers(decision.text, text, target->members.snapshot(), nullptr);
  return true;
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

void Relay::addRemoteLocked(RemoteMembers& members, std::string_view room, const PeerId& id,
                            std::optional<std::string_view> user, Notices& notices) {
  if (members.contains(id)) return;
  std::shared_ptr<PeerRoom> target = roomLocked<PeerRoom>(room);
  auto [slot, added] = target->rareLocked().remote.try_emplace(id);
  if (!added) return;  // another relay has it already: the first one keeps it
  if (user) slot->second = std::make_unique<const std::string>(*user);
  members.emplace(id, target);
  if (!presenceStopped_) {
    notices.add(target->members.snapshot(), peerJoinedNotice({id.text(), user}));
  }
}

void Relay::removeRemoteLocked(RemoteMembers& members, RemoteMembers::iterator member,
                               Notices& notices) {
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
      auto next = std::next(member);
      if (!ids.contains(member->first)) removeRemoteLocked(members, member, changes);
      member = next;
    }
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
    auto room = std::static_pointer_cast<PeerRoom>(slot.lock());
    if (!room) continue;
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
  presenceStopped_ = true;
}

std::vector<std::size_t> Relay::roomSizes() const {
  std::vector<std::size_t> sizes;
  std::lock_guard lock(mutex_);
  for (const auto& [name, entry] : rooms_) {
    auto room = entry.lock();
    if (room && room->size() > 0) sizes.push_back(room->size());
  }
  return sizes;
}

bool relayText(const std::string& text, ClientSet& members, const WebSocketSession& sender) {
  RelayDecision decision = classifyRelayMessage(text);
  switch (decision.kind) {
    case RelayDecision::Kind::Malformed:
      count(Counter::MessagesNotObject);
      writeTraceLine(decision.text);
      return false;
    case RelayDecision::Kind::Array:
      count(Counter::MessagesNotObject);
      return false;
    case RelayDecision::Kind::NoType:
      count(Counter::MessagesNoType);
      return false;
    case RelayDecision::Kind::Forward:
      count(Counter::MessagesRelayed);
      break;
  }
  sendToMembers(decision.text, text, members.snapshot(), &sender);
  return true;
}

}  // namespace halvetra
