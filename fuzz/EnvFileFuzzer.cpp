// The environment-file parser on arbitrary text: no crash, and no key that
// holds the "=" that ended it.
#include <cstdint>
#include <string>

#include "cli/EnvFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto pairs = halvetra::parseEnvironmentFile({reinterpret_cast<const char*>(data), size});
  for (const auto& [key, value] : pairs) {
    if (key.find('=') != std::string::npos || key.size() > size) __builtin_trap();
  }
  return 0;
}
