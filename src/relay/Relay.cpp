#include "relay/Relay.h"

#include <algorithm>

#include "log/ConsoleLogSink.h"
#include "metrics/Counters.h"
#include "relay/RelayMessage.h"
#include "websocket/FrameEncoder.h"

namespace halvetra {

namespace {

// Traces a message of that type and hands it to every member of clients but
// the sender (none for a message from another relay).
void sendToMembers(const std::string& type, std::string_view text, ClientSet& clients,
                   const WebSocketSession* sender) {
  writeTraceLine(typeTraceLine(type));
  auto members = clients.snapshot();
  auto recipients = static_cast<std::size_t>(std::count_if(
      members.begin(), members.end(), [&](const auto& member) { return member.get() != sender; }));
  if (recipients == 0) return;
  count(Counter::Deliveries, recipients);
  count(Counter::DeliveredBytes, recipients * text.size());
  // One line per recipient, queued under one lock; the frame is encoded once and shared.
  writeTraceLine("SEND TO SOCKET", recipients);
  auto frame = std::make_shared<const std::string>(encodeFrame(Opcode::Text, text));
  for (const auto& member : members) {
    if (member.get() != sender) member->sendFrame(frame);
  }
}

}  // namespace

// One handler serves every member of a room, so a member costs no handler of its own.
class Relay::Room final : public WebSocketSession::Handler {
 public:
  Room(std::shared_ptr<Relay> relay, std::string name)
      : relay_(std::move(relay)), name_(std::move(name)) {}

  void onText(WebSocketSession& sender, std::string&& text) override {
    if (relayText(text, members, sender) && relay_->publish_) relay_->publish_(name_, text);
  }

  void onClosed(WebSocketSession& session) override {
    count(Counter::PeersLeft);
    relay_->leave(*this, session.shared_from_this());
  }

  const std::string& name() const { return name_; }

  ClientSet members;

 private:
  const std::shared_ptr<Relay> relay_;
  const std::string name_;
};

void Relay::admit(const std::shared_ptr<WebSocketSession>& session, const std::string& room,
                  std::optional<std::string> /*user*/) {
  writeTraceLine("websocket connected");
  count(Counter::PeersJoined);
  session->setKeepAliveInterval(keepAliveInterval_);
  session->setHandler(join(room, session));
}

std::shared_ptr<Relay::Room> Relay::join(const std::string& name,
                                         std::shared_ptr<WebSocketSession> session) {
  std::lock_guard lock(mutex_);
  std::weak_ptr<Room>& slot = rooms_[name];
  std::shared_ptr<Room> room = slot.lock();
  if (!room) {
    room = std::make_shared<Room>(shared_from_this(), name);
    slot = room;
  }
  room->members.insert(std::move(session));
  return room;
}

void Relay::leave(Room& room, const std::shared_ptr<WebSocketSession>& session) {
  std::lock_guard lock(mutex_);
  room.members.remove(session);
  if (room.members.size() > 0) return;
  auto entry = rooms_.find(room.name());
  if (entry != rooms_.end() && entry->second.lock().get() == &room) rooms_.erase(entry);
}

bool Relay::deliver(std::string_view room, std::string_view text) {
  RelayDecision decision = classifyRelayMessage(text);
  if (decision.kind != RelayDecision::Kind::Forward) return false;
  std::shared_ptr<Room> target;
  {
    std::lock_guard lock(mutex_);
    auto entry = rooms_.find(std::string(room));
    if (entry != rooms_.end()) target = entry->second.lock();
  }
  if (target) sendToMembers(decision.text, text, target->members, nullptr);
  return true;
}

std::vector<std::size_t> Relay::roomSizes() const {
  std::vector<std::size_t> sizes;
  std::lock_guard lock(mutex_);
  for (const auto& [name, entry] : rooms_) {
    if (auto room = entry.lock()) sizes.push_back(room->members.size());
  }
  return sizes;
}

bool relayText(const std::string& text, ClientSet& clients, const WebSocketSession& sender) {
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
  sendToMembers(decision.text, text, clients, &sender);
  return true;
}

}  // namespace halvetra
