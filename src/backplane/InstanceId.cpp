/*
 * Spells random bytes as hex, two digits each, in the lowercase form that decoding an envelope
 * insists on.
 */
#include "backplane/InstanceId.h"

#include <array>

#include "backplane/Envelope.h"
#include "net/RandomBytes.h"

namespace halvetra {

std::string randomInstanceId() {
  std::array<unsigned char, kInstanceIdLength / 2> bytes{};
  fillRandomBytes(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(kInstanceIdLength);
  for (unsigned char byte : bytes) {
    // High half first: 0xA7 gives 'a', then '7'.
    id += kHex[byte >> 4];
    id += kHex[byte & 0x0F];
  }
  return id;
}

}  // namespace halvetra
