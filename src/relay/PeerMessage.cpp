/*
 * Sorts members' texts into kinds and writes the JSON that members get. classifyPeerMessage feeds
 * an object's top-level fields, from whichever reader took it, into a TopFields, and decide()
 * picks the kind once all are in, so both readers end in the same rules. withSender and
 * senderFrame both take their pieces from senderParts, which only cuts views, so the plain text
 * and the frame carry the same bytes. The three notices share appendMember for a member's fields.
 */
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

// What the top-level fields say, whichever reader read them: fed each
// field's decoded name and, when its value is a string, that value. The
// views must last until decide().
class TopFields {
 public:
  void add(std::string_view name, std::optional<std::string_view> string) {
    if (name == "type") {
      // With {"type":1,"type":"a"} type_ stays empty and the message is NoType: a later string
      // does not make up for the first.
      if (!typeSeen_) type_ = string;  // the first "type" counts, whatever its kind
      typeSeen_ = true;
    } else if (name == "from") {
      from_ = true;
    } else if (name == "to") {
      ++toCount_;
      // A second "to" overwrites the first, but decide() then sees a count of 2 and refuses the
      // message, so a forwarded one never depends on which came last.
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
// opening brace, the "from" field, and the rest of the message.
std::array<std::string_view, 5> senderParts(std::string_view message, std::string_view id) {
  // For {"a":1} and id X the pieces join to {"from":"X","a":1}. For {} the last quote comes
  // without a comma, giving {"from":"X"}, as a comma before the closing brace would not be JSON.
  std::size_t open = message.find_first_not_of(kBlanks);
  if (open == std::string_view::npos || message[open] != '{') return {message, {}, {}, {}, {}};
  std::size_t next = message.find_first_not_of(kBlanks, open + 1);
  bool empty = next != std::string_view::npos && message[next] == '}';
  return {message.substr(0, open + 1), R"("from":")", id, empty ? "\"" : "\",",
          message.substr(open + 1)};
}

void appendMember(std::string& out, MemberView member) {
  out += R"("id":)";
  appendJsonString(out, member.id);
  if (member.user) {
    out += R"(,"user":)";
    appendJsonString(out, *member.user);
  }
}

}  // namespace

PeerMessage classifyPeerMessage(std::string_view message) {
  return readMessage<PeerMessage>(
      message,
      [](simdjson::dom::object object) {
        TopFields fields;
        for (simdjson::dom::key_value_pair field : object) {
          std::string_view string;
          // get() returns an error, which counts as true, when the value is not a string; the
          // field is still added, since a "from" of any kind must be seen and a "to" counted.
          if (field.value.get_string().get(string)) {
            fields.add(field.key, std::nullopt);
          } else {
            fields.add(field.key, string);
          }
        }
        return fields.decide();
      },
      [](const JsonShape& shape) {
        TopFields fields;
        for (const auto& field : shape.members) {
          fields.add(field.name, field.string ? std::optional<std::string_view>(*field.string)
                                              : std::nullopt);
        }
        return fields.decide();
      });
}

std::string withSender(std::string_view message, std::string_view id) {
  auto parts = senderParts(message, id);
  std::size_t length = 0;
  // The lengths are summed first so that out is allocated once, before the message is copied in.
  for (std::string_view part : parts) length += part.size();
  std::string out;
  out.reserve(length);
  for (std::string_view part : parts) out += part;
  return out;
}

std::string senderFrame(std::string_view message, std::string_view id) {
  return encodeFrameFromParts(Opcode::Text, senderParts(message, id));
}

std::string welcomeNotice(MemberView self, std::span<const MemberView> others) {
  std::string out = R"({"type":"welcome",)";
  appendMember(out, self);
  out += R"(,"peers":[)";
  for (std::size_t i = 0; i < others.size(); ++i) {
    if (i > 0) out += ',';
    out += '{';
    appendMember(out, others[i]);
    out += '}';
  }
  out += "]}";
  return out;
}

std::string peerJoinedNotice(MemberView member) {
  std::string out = R"({"type":"peer-joined",)";
  appendMember(out, member);
  out += '}';
  return out;
}

std::string peerLeftNotice(std::string_view id) {
  std::string out = R"({"type":"peer-left",)";
  // A leaver is named by id alone: with no user, appendMember writes no "user" field.
  appendMember(out, {id, std::nullopt});
  out += '}';
  return out;
}

}  // namespace halvetra
