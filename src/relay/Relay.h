#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "relay/ClientSet.h"
#include "websocket/WebSocketSession.h"

namespace halvetra {

// The relay's members, each in one room, and its side of every member
// session. A message goes to the other members of the sender's room only.
// Without rooms every member is in the default room, "", so a message goes
// to every other member.
class Relay final : public std::enable_shared_from_this<Relay> {
 public:
  // keepAliveInterval: how often each member is pinged; one without an answer is closed.
  explicit Relay(std::chrono::steady_clock::duration keepAliveInterval)
      : keepAliveInterval_(keepAliveInterval) {}

  // Makes a freshly switched session a member of room: traces it, starts its
  // keep-alive, relays each of its text messages to the room and removes it
  // again when it closes. user is the peer's token's sub, when it has one;
  // only the presence notices show it. On the session's thread.
  void admit(const std::shared_ptr<WebSocketSession>& session, const std::string& room,
             std::optional<std::string> user = std::nullopt);

  // The number of members of each room that has any, in no order. Any thread.
  std::vector<std::size_t> roomSizes() const;

  // Where each message a member sends goes besides the room's other members
  // here: to other relays, with its room. On the sender's thread, so one
  // sender's messages come in the order sent. Set before the first admit.
  using Publish = std::function<void(std::string_view room, std::string_view text)>;
  void setPublisher(Publish publish) { publish_ = std::move(publish); }

  // Relays text that another relay published for room to the members of that
  // room here, traced as a member's message is; nothing when the room has no
  // members here. False, and nothing sent, when text is not a message the
  // relay forwards. Any thread.
  bool deliver(std::string_view room, std::string_view text);

 private:
  class Room;

  // A room is created by its first member and dropped with its last, both
  // under mutex_, so a member never joins a room that is being dropped.
  std::shared_ptr<Room> join(const std::string& name, std::shared_ptr<WebSocketSession> session);
  void leave(Room& room, const std::shared_ptr<WebSocketSession>& session);

  const std::chrono::steady_clock::duration keepAliveInterval_;
  Publish publish_;
  mutable std::mutex mutex_;
  // Members hold their room; the map only finds it.
  std::unordered_map<std::string, std::weak_ptr<Room>> rooms_;
};

// Forwards text, unchanged, to every member of clients but the sender when it
// is a JSON object with a string "type", and says so; otherwise drops it,
// tracing the JSON reader's complaint if it has one. On the sender's thread.
bool relayText(const std::string& text, ClientSet& clients, const WebSocketSession& sender);

}  // namespace halvetra
