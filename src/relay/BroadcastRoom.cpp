/*
 * Tracks who is in a broadcast room and passes messages on to them. The relay's lock covers the
 * room table, joins and leaves; sending works from a snapshot once that lock is released. Both
 * deliver and relayText send only what classifyRelayMessage marks Forward, but deliver names no
 * sender.
 */
#include "relay/Relay.h"

#include <memory>
#include <mutex>

#include "log/ConsoleLogSink.h"
#include "metrics/Counters.h"
#include "relay/RelayMessage.h"
#include "relay/Rooms.h"

namespace halvetra {

std::shared_ptr<Relay::BroadcastRoom> Relay::join(const std::string& name,
                                                  std::shared_ptr<WebSocketSession> session) {
  std::lock_guard lock(mutex_);
  auto room = roomLocked<BroadcastRoom>(name);
  room->members.insert(std::move(session));
  return room;
}

void Relay::leave(BroadcastRoom& room, const std::shared_ptr<WebSocketSession>& session) {
  // One lock spans the removal, the size check and the forgetting, so no join can slip into a room
  // about to be forgotten.
  std::lock_guard lock(mutex_);
  room.members.remove(session);
  if (room.members.size() == 0) forgetLocked(room);
}

bool Relay::deliver(std::string_view room, std::string_view text) {
  if (peerIds_ == PeerIds::On) return false;
  RelayDecision decision = classifyRelayMessage(text);
  if (decision.kind != RelayDecision::Kind::Forward) return false;
  std::shared_ptr<BroadcastRoom> target;
  {
    std::lock_guard lock(mutex_);
    auto entry = rooms_.find(std::string(room));
    // lock() gives null for a room already gone; otherwise target keeps the room alive after the
    // mutex is released.
    if (entry != rooms_.end()) target = std::static_pointer_cast<BroadcastRoom>(entry->second.lock());
  }
  if (target) sendToMembers(decision.text, text, target->members.snapshot(), nullptr);
  // True means the text could be forwarded, even when no such room exists.
  return true;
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
