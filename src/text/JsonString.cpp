/*
 * Writes text as a quoted JSON string in one pass: bytes that may stand as they are gather into
 * runs, and a byte that needsEscape picks out ends the run and goes through appendEscape.
 */
#include "text/JsonString.h"

namespace halvetra {

namespace {

bool needsEscape(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }

void appendEscape(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  auto code = static_cast<unsigned char>(c);
  out += "\\u00";
  out += kHex[code >> 4];
  out += kHex[code & 0x0F];
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  // Runs with nothing to escape, the whole text as a rule, go in one append.
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!needsEscape(text[at])) continue;
    out.append(text, start, at - start);
    appendEscape(out, text[at]);
    start = at + 1;
  }
  // After an escape at the very end start equals the size, which append takes as an empty run.
  out.append(text, start);
  out += '"';
}

}  // namespace halvetra
