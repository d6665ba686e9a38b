/*
 * Encodes random bytes as ids with kAlphabet and reads them back; parse() accepts just that
 * alphabet's characters, so what random() writes it takes.
 */
#include "relay/PeerId.h"

#include "net/RandomBytes.h"
#include "text/Ascii.h"

namespace halvetra {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each character carries 6 bits: 12 bytes are 16 characters, no padding.
constexpr std::size_t kRandomBytes = kPeerIdLength * 6 / 8;

bool isIdCharacter(char c) { return isAsciiAlphanumeric(c) || c == '-' || c == '_'; }

}  // namespace

PeerId PeerId::random() {
  std::array<unsigned char, kRandomBytes> bytes{};
  fillRandomBytes(bytes);
  PeerId id;
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes make 24 bits, read from the top as four 6-bit indexes: 1, 2, 3 give 0, 16, 8, 3,
    // so "AQID". kRandomBytes is a multiple of 3, which keeps i + 2 in range.
    unsigned bits = unsigned{bytes[i]} << 16 | unsigned{bytes[i + 1]} << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) id.text_[at++] = kAlphabet[(bits >> shift) & 0x3F];
  }
  return id;
}

std::optional<PeerId> PeerId::parse(std::string_view text) {
  if (text.size() != kPeerIdLength) return std::nullopt;
  PeerId id;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!isIdCharacter(text[i])) return std::nullopt;
    id.text_[i] = text[i];
  }
  return id;
}

}  // namespace halvetra
