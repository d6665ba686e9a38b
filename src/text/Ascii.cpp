/*
 * Lowers, compares and trims text by the header's ASCII rules.
 */
#include "text/Ascii.h"

#include <algorithm>

namespace halvetra {

std::string asciiLowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), asciiLower);
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Given both ends, std::equal compares lengths too, so a prefix is no match.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

// The result views the caller's bytes, and is empty for blanks alone.
std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace halvetra
