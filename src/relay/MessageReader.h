#pragma once

// How the relay reads a member's text, shared by classifyRelayMessage and
// classifyPeerMessage. Only their two sources include it: simdjson stays
// out of every other file.

#include <simdjson.h>

#include <string>
#include <string_view>

#include "text/StrictJson.h"

namespace halvetra {

inline constexpr std::string_view kScalarAtTopLevel =
    "JSON text did not start with an array or an object";

// The thread's parser. It keeps its buffers between messages, about 14 bytes
// for each byte of the largest text it has read; one per thread for both
// readings, so a thread holds one set.
simdjson::dom::parser& messageParser();

// Lets go of buffers a rare big message grew, so one burst does not hold
// memory for good. readMessage calls it after each message.
void trimMessageParser();

namespace detail {

template <typename Decision, typename OnObject, typename OnShape>
Decision readOnce(std::string_view message, OnObject& onObject, OnShape& onShape) {
  auto answer = [](typename Decision::Kind kind, std::string_view text) {
    Decision decision{};
    decision.kind = kind;
    decision.text = std::string(text);
    return decision;
  };
  simdjson::dom::element root;
  auto error = messageParser().parse(message.data(), message.size()).get(root);
  if (error == simdjson::NUMBER_ERROR) {
    // simdjson also says this for numbers RFC 8259 allows but it cannot
    // hold; the strict reader tells those from really bad ones.
    if (auto shape = readStrictJson(message)) {
      switch (shape->top) {
        case JsonShape::Top::Object:
          return onShape(*shape);
        case JsonShape::Top::Array:
          return answer(Decision::Kind::Array, {});
        case JsonShape::Top::Scalar:
          break;
      }
      return answer(Decision::Kind::Malformed, kScalarAtTopLevel);
    }
  }
  if (error) return answer(Decision::Kind::Malformed, simdjson::error_message(error));
  if (root.is_array()) return answer(Decision::Kind::Array, {});
  simdjson::dom::object object;
  if (root.get_object().get(object)) return answer(Decision::Kind::Malformed, kScalarAtTopLevel);
  return onObject(object);
}

}  // namespace detail

// Reads message as strict JSON (RFC 8259) with an object or an array at the
// top level, and returns a Decision (a struct with kind and text, its Kind
// having Array and Malformed): Array; Malformed with the reader's complaint;
// or what onObject(simdjson::dom::object) makes of an object. A text whose
// numbers simdjson cannot hold, though RFC 8259 allows them, goes to the
// strict reader, and onShape(const JsonShape&) decides on its object. The
// Decision must own what it holds: the parser's memory is reused.
template <typename Decision, typename OnObject, typename OnShape>
Decision readMessage(std::string_view message, OnObject onObject, OnShape onShape) {
  Decision decision = detail::readOnce<Decision>(message, onObject, onShape);
  trimMessageParser();
  return decision;
}

}  // namespace halvetra
