#include "text/ControlCharacters.h"

#include <cstdint>
#include <cstring>

#include "text/Utf8.h"

namespace halvetra {

namespace {

// Whether any of the eight bytes in word is below 0x20 or above 0x7E, tested
// on all eight at once. Subtracting 0x20 sets the high bit of a byte below it
// (~word leaves out those whose high bit was set already); adding 1 sets it in
// 0x7F, and a byte from 0x80 up has it. A borrow or carry crosses into the
// next byte only from a byte that is itself a hit, so no hit is missed.
bool hasNonPrintableAscii(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  std::uint64_t below = (word - kOnes * 0x20) & ~word;
  std::uint64_t above = (word + kOnes) | word;
  return ((below | above) & kHighBits) != 0;
}

// How many bytes text starts with that are written as they are.
std::size_t plainLength(std::string_view text) {
  std::size_t i = 0;
  // Printable ASCII, the usual case, eight bytes at a time.
  for (std::uint64_t word; i + 8 <= text.size(); i += 8) {
    std::memcpy(&word, text.data() + i, 8);
    if (hasNonPrintableAscii(word)) break;
  }
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      ++i;
      continue;
    }
    if (b < 0x80) return i;  // C0 or DEL
    std::size_t length = utf8SequenceLength(text.substr(i));
    // C2 80 to C2 9F encode U+0080 to U+009F.
    if (length == 0 || (b == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)) return i;
    i += length;
  }
  return i;
}

}  // namespace

void appendEscapingControlCharacters(std::string& out, std::string_view text) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  while (!text.empty()) {
    std::size_t plain = plainLength(text);
    out.append(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) return;
    // What plainLength stopped at: a C1 control's two bytes, whose second is
    // its code point, or a single byte.
    std::size_t taken = utf8SequenceLength(text) == 2 ? 2 : 1;
    auto value = static_cast<unsigned char>(text[taken - 1]);
    out += "\\x";
    out += kHex[value >> 4];
    out += kHex[value & 0xF];
    text.remove_prefix(taken);
  }
}

std::string escapeControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscapingControlCharacters(out, text);
  return out;
}

}  // namespace halvetra
