/*
 * Decodes %XX sequences in one pass and gives up at the first malformed one.
 */
#include "text/PercentDecoding.h"

#include "text/Ascii.h"

namespace halvetra {

namespace {

// Expects a hex digit, which the caller has checked.
int hexValue(char c) {
  if (isAsciiDigit(c)) return c - '0';
  return asciiLower(c) - 'a' + 10;
}

}  // namespace

std::optional<std::string> percentDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // In "%4" i + 2 equals the size, so the text is refused.
    if (i + 2 >= text.size() || !isAsciiHexDigit(text[i + 1]) || !isAsciiHexDigit(text[i + 2])) {
      return std::nullopt;
    }
    // "%2F" gives 2 * 16 + 15 = 47, a slash.
    decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
    i += 2;
  }
  return decoded;
}

}  // namespace halvetra
