#include "relay/PeerMessage.h"

#include <array>

#include "relay/MessageReader.h"
#include "text/JsonString.h"
#include "websocket/FrameEncoder.h"

namespace halvetra {

namespace {

using Kind = PeerMessage::Kind;

constexpr std::string_view kBlanks = " \t\r\n";

bool isNoticeType(std::string_view type) {
  return type == "welcome" || type == "peer-joined" || type == "peer-left";
}

// What the top-level members say, whichever reader read them: fed each
// member's decoded name and, when its value is a string, that value. The
// views must last until decide().
class TopMembers {
 public:
  void add(std::string_view name, std::optional<std::string_view> string) {
    if (name == "type") {
      if (!typeSeen_) type_ = string;  // the first "type" counts, whatever its kind
      typeSeen_ = true;
    } else if (name == "from") {
      from_ = true;
    } else if (name == "to") {
      ++toCount_;
      to_ = string;
    }
  }

  PeerMessage decide() const {
    if (!type_) return {Kind::NoType, {}, std::nullopt};
    Kind kind = isNoticeType(*type_)                      ? Kind::ReservedType
                : from_                                   ? Kind::HasFrom
                : toCount_ > 1 || (toCount_ == 1 && !to_) ? Kind::ToNotString
                                                          : Kind::Forward;
    PeerMessage message{kind, std::string(*type_), std::nullopt};
    if (kind == Kind::Forward && to_) message.to = std::string(*to_);
    return message;
  }

 private:
  bool typeSeen_ = false;
  std::optional<std::string_view> type_;
  bool from_ = false;
  int toCount_ = 0;
  std::optional<std::string_view> to_;
};

// withSender's text, in the pieces it is made of: the message up to its
// opening brace, the member, and the rest of the message.
std::array<std::string_view, 5> senderParts(std::string_view message, std::string_view id) {
  std::size_t open = message.find_first_not_of(kBlanks);
  if (open == std::string_view::npos || message[open] != '{') return {message, {}, {}, {}, {}};
  std::size_t next = message.find_first_not_of(kBlanks, open + 1);
  bool empty = next != std::string_view::npos && message[next] == '}';
  return {message.substr(0, open + 1), R"("from":")", id, empty ? "\"" : "\",",
          message.substr(open + 1)};
}

void appendPeer(std::string& out, PeerView peer) {
  out += R"("id":)";
  appendJsonString(out, peer.id);
  if (peer.user) {
    out += R"(,"user":)";
    appendJsonString(out, *peer.user);
  }
}

}  // namespace

PeerMessage classifyPeerMessage(std::string_view message) {
  return readMessage<PeerMessage>(
      message,
      [](simdjson::dom::object object) {
        TopMembers members;
        for (simdjson::dom::key_value_pair member : object) {
          std::string_view string;
          if (member.value.get_string().get(string)) {
            members.add(member.key, std::nullopt);
          } else {
            members.add(member.key, string);
          }
        }
        return members.decide();
      },
      [](const JsonShape& shape) {
        TopMembers members;
        for (const auto& member : shape.members) {
          members.add(member.name, member.string ? std::optional<std::string_view>(*member.string)
                                                 : std::nullopt);
        }
        return members.decide();
      });
}

std::string withSender(std::string_view message, std::string_view id) {
  auto parts = senderParts(message, id);
  std::size_t length = 0;
  for (std::string_view part : parts) length += part.size();
  std::string out;
  out.reserve(length);
  for (std::string_view part : parts) out += part;
  return out;
}

std::string senderFrame(std::string_view message, std::string_view id) {
  return encodeFrameFromParts(Opcode::Text, senderParts(message, id));
}

std::string welcomeNotice(PeerView self, std::span<const PeerView> peers) {
  std::string out = R"({"type":"welcome",)";
  appendPeer(out, self);
  out += R"(,"peers":[)";
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (i > 0) out += ',';
    out += '{';
    appendPeer(out, peers[i]);
    out += '}';
  }
  out += "]}";
  return out;
}

std::string peerJoinedNotice(PeerView peer) {
  std::string out = R"({"type":"peer-joined",)";
  appendPeer(out, peer);
  out += '}';
  return out;
}

std::string peerLeftNotice(std::string_view id) {
  std::string out = R"({"type":"peer-left",)";
  appendPeer(out, {id, std::nullopt});
  out += '}';
  return out;
}

}  // namespace halvetra
