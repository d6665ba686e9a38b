#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

#include "text/Ascii.h"

namespace halvetra {

// Whether text is one or more digits and nothing else.
constexpr bool isDecimalDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isAsciiDigit(c)) return false;
  }
  return true;
}

// The number that the whole of text writes in digits alone (no sign, no
// blank, nothing after; leading zeros are fine), or nothing when it is not
// one or does not fit in Number.
template <std::integral Number>
std::optional<Number> parseDecimal(std::string_view text) {
  if (!isDecimalDigits(text)) return std::nullopt;
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The same with one "+" or "-" allowed in front.
template <std::signed_integral Number>
std::optional<Number> parseSignedDecimal(std::string_view text) {
  bool hasSign = text.starts_with('+') || text.starts_with('-');
  if (!isDecimalDigits(text.substr(hasSign ? 1 : 0))) return std::nullopt;
  // from_chars takes a minus sign but not a plus sign.
  if (text.starts_with('+')) text.remove_prefix(1);
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace halvetra
