#include "relay/RelayMessage.h"

#include <simdjson.h>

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

}  // namespace

RelayDecision classifyRelayMessage(std::string_view message) {
  // One parser per thread: it keeps its buffers between messages.
  thread_local simdjson::dom::parser parser;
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

}  // namespace halvetra
