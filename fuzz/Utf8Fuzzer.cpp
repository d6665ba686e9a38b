// repairUtf8 against a plain decoder written from the definition: at each
// position take the longest prefix of a well-formed sequence; a whole
// sequence is kept, a broken one (or a lone bad byte) becomes one U+FFFD.
#include <cstdint>
#include <string>

#include "text/Utf8.h"

namespace {

// Whether bytes are a prefix of some well-formed sequence, and whether whole.
bool isPrefixOfWellFormed(const unsigned char* s, std::size_t n, bool& whole) {
  unsigned b = s[0];
  std::size_t length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (length == 0 || n > length) return false;
  for (std::size_t i = 1; i < n; ++i) {
    if ((s[i] & 0xC0) != 0x80) return false;
  }
  // The smallest and largest code point this prefix can still become.
  std::uint32_t low = length == 1 ? b : b & (0x7F >> length);
  std::uint32_t high = low;
  for (std::size_t i = 1; i < length; ++i) {
    std::uint32_t c = i < n ? s[i] & 0x3Fu : 0;
    low = (low << 6) | c;
    high = (high << 6) | (i < n ? c : 0x3Fu);
  }
  static const std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  whole = n == length;
  if (high < kMinimum[length] || low > 0x10FFFF) return false;
  // Surrogates can never be reached.
  if (low >= 0xD800 && high <= 0xDFFF) return false;
  if (whole && ((low >= 0xD800 && low <= 0xDFFF) || low < kMinimum[length])) return false;
  return true;
}

std::string reference(const unsigned char* s, std::size_t size) {
  std::string out;
  std::size_t i = 0;
  while (i < size) {
    std::size_t best = 0;
    bool bestWhole = false;
    for (std::size_t n = 1; n <= 4 && i + n <= size; ++n) {
      bool whole = false;
      if (!isPrefixOfWellFormed(s + i, n, whole)) break;
      best = n;
      bestWhole = whole;
    }
    if (best > 0 && bestWhole) {
      out.append(reinterpret_cast<const char*>(s + i), best);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += best > 0 ? best : 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string repaired = halvetra::repairUtf8(input);
  if (repaired != reference(data, size)) __builtin_trap();
  if (halvetra::isValidUtf8(input) != (repaired == input)) __builtin_trap();
  if (!halvetra::isValidUtf8(repaired)) __builtin_trap();
  return 0;
}
