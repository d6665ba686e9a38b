#pragma once

#include <string>
#include <string_view>

namespace halvetra {

// ASCII's character classes and case, whatever the locale says: protocol text
// (headers, URLs, variables) is ASCII, and a byte above 0x7F is in no class.
constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isAsciiAlphanumeric(char c) { return isAsciiAlpha(c) || isAsciiDigit(c); }
constexpr bool isAsciiHexDigit(char c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// text with A to Z lowered, every other byte as it was.
std::string asciiLowered(std::string_view text);

// Whether a and b are the same but for the case of A to Z.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// A blank is a space or a tab: the padding HTTP (OWS) and the relay's lists allow.
constexpr bool isBlank(char c) { return c == ' ' || c == '\t'; }

// text without the blanks at either end.
std::string_view trimBlanks(std::string_view text);

}  // namespace halvetra
