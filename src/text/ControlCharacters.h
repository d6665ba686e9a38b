#pragma once

#include <string>
#include <string_view>

namespace halvetra {

// Text from outside the relay (a request path, a message's type, a room, a
// file path from the environment) made fit for one line of output: each
// control character, U+0000-U+001F, U+007F and U+0080-U+009F, is written as
// \xHH of its code point (so U+0085, bytes C2 85, is \x85), and so is each
// byte that is not part of well-formed UTF-8 (a lone 85 is \x85 too).
// Everything else is kept as it is. The result is UTF-8 without a control
// character: it can neither end the line nor drive a terminal.
std::string escapeControlCharacters(std::string_view text);

// Appends text to out, escaped as above. Text with nothing to escape costs
// one scan and one append.
void appendEscapingControlCharacters(std::string& out, std::string_view text);

}  // namespace halvetra
