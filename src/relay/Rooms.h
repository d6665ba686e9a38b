#pragma once

// The relay's rooms and how a message reaches their members, shared by the
// relay's three sources (Relay.cpp, BroadcastRoom.cpp, PeerRoom.cpp): no
// other file includes it.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log/ConsoleLogSink.h"
#include "metrics/Counters.h"
#include "relay/PeerMessage.h"
#include "relay/Relay.h"
#include "relay/RelayMessage.h"
#include "text/KeptTexts.h"
#include "websocket/FrameEncoder.h"

namespace halvetra {

using PeerSet = BasicClientSet<WebSocketSession, PeerId>;

inline WebSocketSession* sessionOf(const ClientSet::Item& member) { return member.get(); }
inline WebSocketSession* sessionOf(const PeerSet::Item& entry) { return entry.member.get(); }

inline SharedFrame textFrame(std::string_view text) {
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

}  // namespace halvetra
