#pragma once

#include <string>
#include <string_view>

namespace halvetra {

// Appends text to out as a JSON string, quotes included: `"` and `\` are
// escaped, and so is each control character U+0000 to U+001F, as \b, \f,
// \n, \r or \t where JSON has a short form and as \u00xx (lower-case hex)
// otherwise. Every other byte, UTF-8 and U+007F included, is written as it is.
// The one writer of the relay's own JSON strings: error bodies and notices.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace halvetra
