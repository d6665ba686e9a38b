// The handshake check on arbitrary headers: lines "name:value" from the input.
#include <cstdint>
#include <string>

#include "websocket/Handshake.h"

// Turns the input into a request's headers and checks it; an accepted key must yield a reply of
// the expected shape. The first byte sets upgradeRequested by its low bit and still stays in the
// text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halvetra::HttpRequest request;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  request.upgradeRequested = !text.empty() && (text[0] & 1);
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    std::size_t colon = line.find(':');
    // Splits at the first colon: "a:b:c" gives "a" and "b:c". Without one the whole line is the
    // name.
    request.headers.push_back({std::string(line.substr(0, colon)),
                               colon == std::string_view::npos ? "" : std::string(line.substr(colon + 1))});
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  auto result = halvetra::checkHandshake(request);
  if (result.ok()) {
    auto headers = halvetra::switchHeaders({}, *result);
    // The accept key is a 20-byte SHA-1 in base64, 28 characters with padding.
    if (headers.size() != 3 || halvetra::acceptKey(*result).size() != 28) __builtin_trap();
  }
  return 0;
}
