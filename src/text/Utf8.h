#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halvetra {

bool isValidUtf8(std::string_view bytes);

// The length of the well-formed UTF-8 sequence (one character) that bytes
// starts with: 1 to 4, or 0 when it starts with none or is empty.
std::size_t utf8SequenceLength(std::string_view bytes);

// The bytes as UTF-8 text: well-formed sequences kept as they are, each
// maximal ill-formed subpart replaced by U+FFFD (the Unicode standard's
// recommended practice, which browsers' decoders follow too). Valid input,
// the usual case, is returned without a copy.
std::string repairUtf8(std::string bytes);

// Appends codePoint, a Unicode scalar value, to out as UTF-8.
void appendUtf8(std::string& out, char32_t codePoint);

// The characters of text, each a byte that is not a continuation byte
// (10xxxxxx) with the continuation bytes after it. Bytes are not checked, so
// ill-formed text splits too; its first byte always starts a character. The
// views point into text.
std::vector<std::string_view> utf8Characters(std::string_view text);

}  // namespace halvetra
