// The origin parser and allowlist on arbitrary text: the first line is the
// list, the rest an Origin header's value. No crash; a canonical origin parses
// to itself, ignores case, and a list admits each of its own entries.
#include <algorithm>
#include <cstdint>
#include <string>

#include "http/Origin.h"

namespace {

std::string upperCased(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return out;
}

// Whether text parses to exactly this canonical origin.
bool parsesTo(std::string_view text, const std::string& canonical) {
  auto origin = halvetra::canonicalOrigin(text);
  return origin.ok() && *origin == canonical;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvetra::OriginAllowlist;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t newline = text.find('\n');
  std::string_view list = text.substr(0, newline);
  std::string_view value = newline == std::string_view::npos ? "" : text.substr(newline + 1);

  auto origin = halvetra::canonicalOrigin(value);
  if (origin.ok()) {
    const std::string& canonical = *origin;
    if (!parsesTo(canonical, canonical)) __builtin_trap();
    if (canonical != "null" && !parsesTo(upperCased(value), canonical)) __builtin_trap();
    auto own = OriginAllowlist::parse(canonical);
    if (!own.ok() || !own->admitsOrigin(value)) __builtin_trap();
  }

  auto parsed = OriginAllowlist::parse(list);
  if (parsed.ok()) {
    while (true) {
      std::size_t comma = list.find(',');
      if (!parsed->admitsOrigin(list.substr(0, comma))) __builtin_trap();
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return 0;
}
