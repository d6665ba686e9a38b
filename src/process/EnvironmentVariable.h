#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace halvetra {

// A variable of the process environment, or nothing when it is unset; the
// shape the value-in, value-out readers take as their getVariable.
inline std::optional<std::string> environmentVariable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace halvetra
