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
// "type" member of the top-level object counts.
RelayDecision classifyRelayMessage(std::string_view message);

}  // namespace halvetra
