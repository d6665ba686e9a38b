#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvetra {

// How many arrays or objects may enclose a value. simdjson stops one level
// sooner: it refuses a value inside 1024 of them.
inline constexpr int kMaxJsonDepth = 1024;

// What a strict reading of a whole JSON text found.
struct JsonShape {
  enum class Top { Object, Array, Scalar };
  Top top;
  // The value of the first top-level member named "type", decoded, when that
  // value is a string. A first "type" of another kind hides any later one.
  std::optional<std::string> type;
  // The top-level object's members in their order, each name decoded, and
  // its value decoded when that is a string (nullopt for any other kind).
  struct Member {
    std::string name;
    std::optional<std::string> string;
  };
  std::vector<Member> members;
};

// Reads text as one JSON value (RFC 8259), blanks around it allowed, and
// returns nullopt when it is not one. Numbers are checked for their form
// only, so any size or exponent passes: this is the fallback for what a
// fast parser refuses as beyond 64 bits or a double's range. Bytes inside
// strings are not checked as UTF-8; callers that need that check it first.
std::optional<JsonShape> readStrictJson(std::string_view text);

}  // namespace halvetra
