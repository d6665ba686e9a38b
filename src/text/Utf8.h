#pragma once

#include <string>
#include <string_view>

namespace halvetra {

bool isValidUtf8(std::string_view bytes);

// The bytes as UTF-8 text: well-formed sequences kept as they are, each
// maximal ill-formed subpart replaced by U+FFFD (the Unicode standard's
// recommended practice, which browsers' decoders follow too). Valid input,
// the usual case, is returned without a copy.
std::string repairUtf8(std::string bytes);

}  // namespace halvetra
