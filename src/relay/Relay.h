#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "relay/ClientSet.h"
#include "relay/PeerId.h"
#include "websocket/WebSocketSession.h"

namespace halvetra {

// Whether the relay names its members: an id for each, presence notices, a
// sender's id in what it sends, and messages to one member.
enum class PeerIds { Off, On };

// A member of a room, here or on another relay, as relays tell each other of it.
struct RoomMember {
  std::string room;
  PeerId id;
  std::optional<std::string> user;
};

// Where a relay with peer ids tells the other relays of its members and
// their messages. Each is called on the thread of the member it is about, so
// a member's joined comes before its messages and its left after the last.
// joined and left are called under the relay's lock, in the order the
// members came and went, so localMembers() sees each change either before
// or after its call: they must not call back into the relay.
struct PresencePublisher {
  std::function<void(std::string_view room, const PeerId& id,
                     std::optional<std::string_view> user)>
      joined;
  std::function<void(std::string_view room, const PeerId& id)> left;
  // A message for the room, or for one member on another relay (to).
  std::function<void(std::string_view room, const PeerId& from, std::optional<PeerId> to,
                     std::string_view payloadWithFrom)>
      message;
};

// The relay's side of every session, each a member of one room. A message
// goes to the other members of the sender's room only.
// Without rooms every member is in the default room, "", so a message goes
// to every other member.
//
// With peer ids, each member gets an id at admission, a welcome listing the
// room's other members (here and, through remoteJoined, on other relays),
// and a notice when one joins or leaves; what it sends carries its id in
// "from", and a message with a string "to" goes to that member only.
class Relay final : public std::enable_shared_from_this<Relay> {
 public:
  // keepAliveInterval: how often each session is pinged; one without an answer is closed.
  explicit Relay(std::chrono::steady_clock::duration keepAliveInterval,
                 PeerIds peerIds = PeerIds::Off)
      : keepAliveInterval_(keepAliveInterval), peerIds_(peerIds) {}

  // Makes a freshly switched session a member of room: traces it, starts its
  // keep-alive, relays each of its text messages to the room and removes it
  // again when it closes. With peer ids, user is what its token says it is,
  // named in the notices about it. On the session's thread.
  void admit(const std::shared_ptr<WebSocketSession>& session, const std::string& room,
             std::optional<std::string> user = std::nullopt);

  // The number of members of each room that has any here, in no order. Any thread.
  std::vector<std::size_t> roomSizes() const;

  // Without peer ids: where each message a member sends goes besides the
  // room's other members here: to other relays, with its room. On the
  // sender's thread, so one sender's messages come in the order sent. Set
  // before the first admit.
  using Publish = std::function<void(std::string_view room, std::string_view text)>;
  void setPublisher(Publish publish) { publish_ = std::move(publish); }

  // Without peer ids: relays text that another relay published for room to
  // the members of that room here, traced as a member's message is; nothing
  // when the room has no members here. False, and nothing sent, when text is
  // not a message the relay forwards (always, with peer ids). Any thread.
  bool deliver(std::string_view room, std::string_view text);

  // With peer ids: the other relays' side, called by whatever joins the
  // relays. Any thread; the calls about one instance come in the order its
  // news came, one at a time, so that a member hears of a remote member's
  // joining, messages and leaving in that order.
  //
  // A member on another relay is in room; one already known is left alone.
  void remoteJoined(std::string_view instance, std::string_view room, const PeerId& id,
                    std::optional<std::string_view> user);
  // It left; unknown members are ignored.
  void remoteLeft(std::string_view instance, std::string_view room, const PeerId& id);
  // Every member on that relay left (it stopped, died, or this relay lost it).
  void remoteInstanceGone(std::string_view instance);
  // The complete list of that relay's members now: those not in it left, new ones joined.
  void remoteSnapshot(std::string_view instance, std::span<const RoomMember> members);
  // A message from a member on another relay: payload already carries "from";
  // to is its "to". Delivered only when the sender is a known member of that
  // room; a directed one only to its target, when it is here (else nothing,
  // not even a trace line). False when payload is not a message the relay
  // forwards.
  bool deliverFromRemote(std::string_view instance, std::string_view room, const PeerId& from,
                         std::optional<PeerId> to, std::string_view payload);

  // This relay's own members now, for telling the others. Any thread.
  std::vector<RoomMember> localMembers() const;

  // At a stop, before the sessions close: no more notices to the members
  // here, nor joined or left to the publisher. Any thread.
  void stopPresence();

  // With peer ids: where this relay's members and messages go. Set before the first admit.
  void setPresencePublisher(PresencePublisher publisher) { presence_ = std::move(publisher); }

 private:
  class Room;
  class BroadcastRoom;
  class PeerRoom;
  // Instance names, found by any string.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };
  // One other relay's members, each with the room it is in.
  using RemoteMembers = std::unordered_map<PeerId, std::shared_ptr<PeerRoom>>;

  // A room is created by its first member and dropped with its last, both
  // under mutex_, so a member never joins a room that is being dropped.
  template <typename Kind>
  std::shared_ptr<Kind> roomLocked(std::string_view name);
  void forgetLocked(const Room& room);
  std::shared_ptr<BroadcastRoom> join(const std::string& name,
                                      std::shared_ptr<WebSocketSession> session);
  void leave(BroadcastRoom& room, const std::shared_ptr<WebSocketSession>& session);

  // The same with peer ids, where the members of a room, here and
  // elsewhere, are told of each other.
  void admitWithId(const std::shared_ptr<WebSocketSession>& session, const std::string& room,
                   std::optional<std::string> user);
  void leaveWithId(PeerRoom& room, WebSocketSession& session);
  void relayWithId(PeerRoom& room, WebSocketSession& sender, const std::string& text);
  bool isRemoteMember(const PeerRoom& room, const PeerId& id) const;

  // The notices a change under mutex_ makes, sent once it is let go of.
  struct Notices;
  // Each under mutex_.
  void dropIfEmptyLocked(PeerRoom& room);
  RemoteMembers& instanceLocked(std::string_view instance);
  void forgetIfEmptyLocked(std::string_view instance);
  void addRemoteLocked(RemoteMembers& members, std::string_view room, const PeerId& id,
                       std::optional<std::string_view> user, Notices& notices);
  void removeRemoteLocked(RemoteMembers& members, RemoteMembers::iterator member,
                          Notices& notices);

  const std::chrono::steady_clock::duration keepAliveInterval_;
  const PeerIds peerIds_;
  Publish publish_;
  PresencePublisher presence_;
  mutable std::mutex mutex_;
  // Members hold their room; the map only finds it. With peer ids, a room's
  // members on other relays hold it too, through instances_.
  std::unordered_map<std::string, std::weak_ptr<Room>> rooms_;
  // With peer ids: the other relays' members, by instance.
  std::unordered_map<std::string, RemoteMembers, NameHash, std::equal_to<>> instances_;
  bool presenceStopped_ = false;
};

// Forwards text, unchanged, to every one of members but the sender when it
// is a JSON object with a string "type", and says so; otherwise drops it,
// tracing the JSON reader's complaint if it has one. On the sender's thread.
bool relayText(const std::string& text, ClientSet& members, const WebSocketSession& sender);

}  // namespace halvetra
