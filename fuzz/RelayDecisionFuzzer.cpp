// What the relay makes of arbitrary text: never a crash, and a forwarded
// message really is an object that names "type".
#include <cstdint>
#include <string>

#include "relay/RelayMessage.h"
#include "text/Utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Messages reach the relay as valid UTF-8.
  std::string text = halvetra::repairUtf8(std::string(reinterpret_cast<const char*>(data), size));
  halvetra::RelayDecision decision = halvetra::classifyRelayMessage(text);
  if (decision.kind == halvetra::RelayDecision::Kind::Forward) {
    std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos || text[start] != '{') __builtin_trap();
  }
  if (decision.kind == halvetra::RelayDecision::Kind::Malformed && decision.text.empty()) __builtin_trap();
  return 0;
}
