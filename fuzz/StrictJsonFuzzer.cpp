// The strict reader against simdjson's DOM parser. Where both read a text
// they must agree on its shape and its top-level "type"; whatever simdjson
// reads the strict reader reads too; and the strict reader refuses what
// simdjson refuses, except for numbers (its reason to exist), nesting
// (simdjson stops one level sooner) and ill-formed UTF-8 (which only
// simdjson checks).
#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text/StrictJson.h"
#include "text/Utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  simdjson::dom::element root;
  auto error = parser.parse(padded).get(root);
  std::optional<halvetra::JsonShape> shape = halvetra::readStrictJson(text);

  if (error) {
    bool strictMayRead = error == simdjson::NUMBER_ERROR || error == simdjson::DEPTH_ERROR ||
                         !halvetra::isValidUtf8(text);
    if (shape && !strictMayRead) __builtin_trap();
    return 0;
  }
  if (!shape) __builtin_trap();

  using Top = halvetra::JsonShape::Top;
  Top top = root.is_object() ? Top::Object : root.is_array() ? Top::Array : Top::Scalar;
  if (shape->top != top) __builtin_trap();
  std::optional<std::string> type;
  std::string_view found;
  if (top == Top::Object && !root["type"].get_string().get(found)) type = std::string(found);
  if (shape->type != type) __builtin_trap();
  return 0;
}
