/*
 * Sorts a text message by its top-level JSON shape and "type", and builds the trace line for a
 * type. An object arrives either parsed by simdjson or as a JsonShape, and both ways end in
 * forwardOrNot, so they decide alike. Each thread keeps one parser.
 */
#include "relay/RelayMessage.h"

#include "relay/MessageReader.h"
#include "text/ControlCharacters.h"
#include "text/KeptTexts.h"

namespace halvetra {

namespace {

// A parser's buffers kept past a message at most this big.
constexpr std::size_t kLargestKeptCapacity = std::size_t{1} << 20;

// Copies the type: a view taken from a simdjson object points into its parser's buffers, which the
// next parse overwrites.
RelayDecision forwardOrNot(std::optional<std::string_view> type) {
  if (type) return {RelayDecision::Kind::Forward, std::string(*type)};
  return {RelayDecision::Kind::NoType, {}};
}

}  // namespace

simdjson::dom::parser& messageParser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

void trimMessageParser() {
  simdjson::dom::parser& parser = messageParser();
  // Replacing the parser frees its buffers, so elements and views from it must no longer be in
  // use.
  if (parser.capacity() > kLargestKeptCapacity) parser = simdjson::dom::parser{};
}

RelayDecision classifyRelayMessage(std::string_view message) {
  return readMessage<RelayDecision>(
      message,
      [](simdjson::dom::object object) {
        std::string_view type;
        if (object["type"].get_string().get(type)) return forwardOrNot(std::nullopt);
        return forwardOrNot(type);
      },
      [](const JsonShape& shape) {
        return forwardOrNot(shape.type ? std::optional<std::string_view>(*shape.type)
                                       : std::nullopt);
      });
}

std::string typeTraceLine(std::string_view type) {
  constexpr std::string_view kPrefix = kept::kTypeTrace;
  std::string line;
  line.reserve(kPrefix.size() + type.size());
  line += kPrefix;
  appendEscapingControlCharacters(line, type);
  return line;
}

}  // namespace halvetra
