// The object edits of peer ids, judged by the strict reader and simdjson:
// withSender's text is valid JSON exactly when the message is, and holds
// "from" first with every member of the message after it unchanged; what
// classifyPeerMessage forwards or refuses is what classifyRelayMessage
// forwards, and the "to" it reports is the decoded top-level "to".
#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/PeerMessage.h"
#include "relay/RelayMessage.h"
#include "text/StrictJson.h"
#include "text/Utf8.h"

namespace {

using halvetra::PeerMessage;
using Kind = PeerMessage::Kind;

constexpr std::string_view kId = "AZaz09-_AZaz09-_";

bool opensObject(std::string_view text) {
  std::size_t at = text.find_first_not_of(" \t\r\n");
  return at != std::string_view::npos && text[at] == '{';
}

// The members after "from" are the message's, values compared as simdjson
// writes them back out.
void checkMembers(std::string_view text, std::string_view sent) {
  static simdjson::dom::parser textParser;
  static simdjson::dom::parser sentParser;
  simdjson::padded_string paddedText(text);
  simdjson::padded_string paddedSent(sent);
  simdjson::dom::object original;
  simdjson::dom::object edited;
  // Numbers or nesting beyond simdjson: the strict reader's reading has to do.
  if (textParser.parse(paddedText).get_object().get(original)) return;
  if (sentParser.parse(paddedSent).get_object().get(edited)) __builtin_trap();
  auto next = edited.begin();
  std::string_view from;
  if (next == edited.end() || next.key() != "from" || next.value().get_string().get(from) ||
      from != kId)
    __builtin_trap();
  ++next;
  for (auto member : original) {
    if (next == edited.end() || next.key() != member.key) __builtin_trap();
    if (simdjson::minify(next.value()) != simdjson::minify(member.value)) __builtin_trap();
    ++next;
  }
  if (next != edited.end()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Messages reach the relay as valid UTF-8.
  std::string text = halvetra::repairUtf8(std::string(reinterpret_cast<const char*>(data), size));
  std::string sent = halvetra::withSender(text, kId);
  if (!opensObject(text) && sent != text) __builtin_trap();

  auto before = halvetra::readStrictJson(text);
  auto after = halvetra::readStrictJson(sent);
  if (before.has_value() != after.has_value()) __builtin_trap();

  PeerMessage message = halvetra::classifyPeerMessage(text);
  halvetra::RelayDecision decision = halvetra::classifyRelayMessage(text);
  bool objectKind = message.kind == Kind::Forward || message.kind == Kind::ReservedType ||
                    message.kind == Kind::HasFrom || message.kind == Kind::ToNotString;
  if (objectKind != (decision.kind == halvetra::RelayDecision::Kind::Forward)) __builtin_trap();
  if (message.text != decision.text) __builtin_trap();
  if (message.kind != Kind::Forward && message.to) __builtin_trap();
  if (message.kind == Kind::Forward && halvetra::classifyPeerMessage(sent).kind != Kind::HasFrom)
    __builtin_trap();

  if (!before || before->top != halvetra::JsonShape::Top::Object) return 0;
  const auto& members = before->members;
  const auto& edited = after->members;
  if (edited.size() != members.size() + 1 || edited[0].name != "from" || edited[0].string != kId)
    __builtin_trap();
  int toCount = 0;
  bool hasFrom = false;
  std::optional<std::string> to;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (edited[i + 1].name != members[i].name || edited[i + 1].string != members[i].string)
      __builtin_trap();
    if (members[i].name == "to") {
      ++toCount;
      to = members[i].string;
    }
    if (members[i].name == "from") hasFrom = true;
  }
  checkMembers(text, sent);

  if (message.kind == Kind::Forward &&
      (hasFrom || toCount > 1 || (toCount == 1 && !to) || message.to != to))
    __builtin_trap();
  if (message.kind == Kind::HasFrom && !hasFrom) __builtin_trap();
  if (message.kind == Kind::ToNotString && (toCount == 0 || (toCount == 1 && to))) __builtin_trap();
  return 0;
}
