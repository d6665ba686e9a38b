#include "relay/RelayMessage.h"

#include <simdjson.h>

#include "text/ControlCharacters.h"
#include "text/StrictJson.h"

namespace halvetra {

namespace {

constexpr std::string_view kScalarAtTopLevel = "JSON text did not start with an array or an object";

// The answer for a text only the strict reader could read: the same as for
// one simdjson reads, below.
RelayDecision decide(const JsonShape& shape) {
  switch (shape.top) {
    case JsonShape::Top::Object:
      if (shape.type) return {RelayDecision::Kind::Forward, *shape.type};
      return {RelayDecision::Kind::NoType, {}};
    case JsonShape::Top::Array:
      return {RelayDecision::Kind::Array, {}};
    case JsonShape::Top::Scalar:
      break;
  }
  return {RelayDecision::Kind::Malformed, std::string(kScalarAtTopLevel)};
}

// A parser keeps buffers of about 14 bytes for each byte of the largest text
// it has read, touched as far as that text reached.
constexpr std::size_t kLargestKeptCapacity = std::size_t{1} << 20;

RelayDecision classifyWith(simdjson::dom::parser& parser, std::string_view message) {
  simdjson::dom::element root;
  auto error = parser.parse(message.data(), message.size()).get(root);
  if (error == simdjson::NUMBER_ERROR) {
    // simdjson also says this for numbers RFC 8259 allows but it cannot
    // hold; the strict reader tells those from really bad ones.
    if (auto shape = readStrictJson(message)) return decide(*shape);
  }
  if (error) return {RelayDecision::Kind::Malformed, simdjson::error_message(error)};

  if (root.is_array()) return {RelayDecision::Kind::Array, {}};
  if (!root.is_object()) return {RelayDecision::Kind::Malformed, std::string(kScalarAtTopLevel)};
  std::string_view type;
  if (root["type"].get_string().get(type)) return {RelayDecision::Kind::NoType, {}};
  return {RelayDecision::Kind::Forward, std::string(type)};
}

}  // namespace

RelayDecision classifyRelayMessage(std::string_view message) {
  // One parser per thread: it keeps its buffers between messages, unless a
  // rare big one grew them; those go, so one burst does not hold memory for good.
  thread_local simdjson::dom::parser parser;
  RelayDecision decision = classifyWith(parser, message);
  if (parser.capacity() > kLargestKeptCapacity) parser = simdjson::dom::parser{};
  return decision;
}

std::string typeTraceLine(std::string_view type) {
  constexpr std::string_view kPrefix = "TYPE ";
  std::string line;
  line.reserve(kPrefix.size() + type.size());
  line += kPrefix;
  appendEscapingControlCharacters(line, type);
  return line;
}

}  // namespace halvetra
