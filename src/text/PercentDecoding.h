#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvetra {

// The text with %XX sequences decoded ("+" stays a plus), or nothing when a
// sequence is malformed. The bytes are not checked for UTF-8.
std::optional<std::string> percentDecoded(std::string_view text);

}  // namespace halvetra
