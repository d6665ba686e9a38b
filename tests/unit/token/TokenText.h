#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halvetra::test {

// RFC 7515's base64url, without padding, for tokens built by hand.
inline std::string base64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += kAlphabet[(bits >> held) & 0x3F];
    }
  }
  if (held > 0) out += kAlphabet[(bits << (6 - held)) & 0x3F];
  return out;
}

// header.payload, each encoded: what a token's signature covers.
inline std::string signingInput(std::string_view header, std::string_view payload) {
  return base64Url(header) + "." + base64Url(payload);
}

}  // namespace halvetra::test
