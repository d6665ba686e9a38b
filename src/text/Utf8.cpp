/*
 * Checks, measures, repairs, writes and splits UTF-8. leadOf tells from a first byte how long its
 * sequence is and what may come second; utf8SequenceLength and repairUtf8 both build on it.
 * Checking a whole text is left to simdjson, which repairUtf8 asks first so that only ill-formed
 * text is rebuilt.
 */
#include "text/Utf8.h"

#include <simdjson.h>

#include <cassert>

namespace halvetra {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Only the second byte's range depends on the lead; later bytes may be anything from 0x80 to 0xBF.
struct Lead {
  int length;               // bytes in the whole sequence; 0 for a byte that cannot lead
  unsigned char low, high;  // allowed range of the second byte
};

// Well-formed UTF-8 byte sequences, by lead byte (Unicode, table 3-7).
Lead leadOf(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  // A second byte below 0xA0 would make an overlong form of a code under U+0800.
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  // Tested before the range below, which also holds 0xED: the ceiling of 0x9F keeps out the
  // surrogates.
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

bool isValidUtf8(std::string_view bytes) { return simdjson::validate_utf8(bytes); }

std::size_t utf8SequenceLength(std::string_view bytes) {
  if (bytes.empty()) return 0;
  Lead lead = leadOf(static_cast<unsigned char>(bytes[0]));
  auto length = static_cast<std::size_t>(lead.length);
  // Comes before any later byte is read, so a sequence cut off by the end gives 0.
  if (length == 0 || bytes.size() < length) return 0;
  if (length == 1) return 1;
  auto second = static_cast<unsigned char>(bytes[1]);
  if (second < lead.low || second > lead.high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((static_cast<unsigned char>(bytes[k]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

std::string repairUtf8(std::string input) {
  if (isValidUtf8(input)) return input;
  std::string_view bytes = input;
  std::string out;
  // A replacement takes three bytes and may stand for one, so out can still grow past this.
  out.reserve(bytes.size() + 16);
  std::size_t i = 0;
  while (i < bytes.size()) {
    Lead lead = leadOf(static_cast<unsigned char>(bytes[i]));
    if (lead.length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; stop at the first that does not.
    std::size_t end = i + 1;
    for (int k = 1; k < lead.length && end < bytes.size(); ++k, ++end) {
      auto c = static_cast<unsigned char>(bytes[end]);
      bool fits = k == 1 ? (c >= lead.low && c <= lead.high) : (c >= 0x80 && c <= 0xBF);
      if (!fits) break;
    }
    if (end - i == static_cast<std::size_t>(lead.length)) {
      out.append(bytes.substr(i, end - i));
    } else {
      out += kReplacement;  // one for the whole maximal subpart
    }
    // For E2 82 41, end stops at 41: two bytes of three make one replacement, and 41 is read again
    // as a lead.
    i = end;
  }
  return out;
}

void appendUtf8(std::string& out, char32_t codePoint) {
  assert(codePoint <= 0x10FFFF && (codePoint < 0xD800 || codePoint > 0xDFFF));
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    // U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

std::vector<std::string_view> utf8Characters(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Goes one step past the last byte to close the last character; empty text gets no step and no
  // views.
  for (std::size_t i = 1; i <= text.size(); ++i) {
    if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      out.push_back(text.substr(start, i - start));
      start = i;
    }
  }
  return out;
}

}  // namespace halvetra
