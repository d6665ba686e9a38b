#pragma once

#include <string>
#include <string_view>

namespace halvetra {

// What the relay makes of one text message.
struct RelayDecision {
  enum class Kind {
    Forward,    // a JSON object whose "type" is a string; text is that string, decoded
    Array,      // valid JSON, but an array
    NoType,     // an object without a string "type"
    Malformed,  // not JSON, or a scalar at the top level; text is the reason
  };
  Kind kind;
  std::string text;
};

// Strict JSON (RFC 8259) with an object or array at the top level; the first
// "type" field of the top-level object counts.
RelayDecision classifyRelayMessage(std::string_view message);

// The trace line of a message of that type: "TYPE " and the type, its
// control characters escaped, so it is one line whatever the sender put in it.
// On the path of every relayed message: a type with nothing to escape costs
// a scan and the line's one allocation.
std::string typeTraceLine(std::string_view type);

}  // namespace halvetra
