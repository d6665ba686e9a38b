#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvetra {

// What the relay makes of a member's text when peer ids are on. Forward,
// Array, NoType and Malformed are decided exactly as classifyRelayMessage
// decides them; an object it would forward is then checked, in this order,
// for a "type" that is one of the relay's notices (ReservedType), a
// top-level "from" (HasFrom: nobody speaks as another member), and a "to"
// that is not a string or comes twice (ToNotString). Names and values are
// compared decoded, so "fr\u006fm" is from.
struct PeerMessage {
  enum class Kind { Forward, Array, NoType, Malformed, ReservedType, HasFrom, ToNotString };
  Kind kind;
  // The object kinds (Forward and the three after NoType): the type, decoded.
  // Malformed: the reader's complaint.
  std::string text;
  std::optional<std::string> to;  // Forward: the decoded "to", when the object has one
};

// One parse of the message, which is valid UTF-8 (a session's text is
// repaired before it gets here).
PeerMessage classifyPeerMessage(std::string_view message);

// The message with "from":"<id>" inserted right after the top-level object's
// opening brace (and any blanks before it), followed by a comma unless the
// object is empty; every other byte kept. One copy of the message. The id is
// written as it is, so it must be one (PeerId::text()). A text that does not
// open an object, which classifyPeerMessage never forwards, comes back as it is.
std::string withSender(std::string_view message, std::string_view id);

// The text frame of withSender(message, id), written in one copy of the
// message; framePayload() of it is withSender's text, for the backplane.
std::string senderFrame(std::string_view message, std::string_view id);

// The relay's notices, compact. user is the member's token's sub, when it
// has one; it and the id are written as JSON strings (appendJsonString).
struct MemberView {
  std::string_view id;
  std::optional<std::string_view> user;
};
// {"type":"welcome","id":"ID"[,"user":"SUB"],"peers":[{"id":"ID2"[,"user":"SUB2"]},...]}
std::string welcomeNotice(MemberView self, std::span<const MemberView> others);
// {"type":"peer-joined","id":"ID"[,"user":"SUB"]}
std::string peerJoinedNotice(MemberView member);
// {"type":"peer-left","id":"ID"}
std::string peerLeftNotice(std::string_view id);

}  // namespace halvetra
