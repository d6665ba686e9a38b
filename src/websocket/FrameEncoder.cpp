/*
 * Builds outgoing WebSocket frames as byte strings and finds the payload in a frame already built.
 * Both encoders work out the whole size first, reserve it, then let appendFrameHeader write the
 * header ahead of the payload. The length limits 125 and 0xFFFF shape appendFrameHeader,
 * headerSize and framePayload alike, so they must change together.
 */
#include "websocket/FrameEncoder.h"

namespace halvetra {

void appendFrameHeader(std::string& out, Opcode opcode, std::uint64_t length) {
  out += static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode));
  if (length <= 125) {
    out += static_cast<char>(length);
  } else if (length <= 0xFFFF) {
    // 126 announces a two-byte length, high byte first: 300 goes out as 126, 0x01, 0x2C.
    out += static_cast<char>(126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
  }
}

namespace {

std::size_t headerSize(std::uint64_t length) {
  return length <= 125 ? 2 : length <= 0xFFFF ? 4 : 10;
}

}  // namespace

// Exactly the frame's size: a queued frame that holds no room it does not use
// costs the queue's cap less, and a short one fits in the string itself.
std::string encodeFrame(Opcode opcode, std::string_view payload) {
  std::string out;
  out.reserve(headerSize(payload.size()) + payload.size());
  appendFrameHeader(out, opcode, payload.size());
  out += payload;
  return out;
}

std::string encodeFrameFromParts(Opcode opcode, std::span<const std::string_view> parts) {
  std::size_t length = 0;
  for (std::string_view part : parts) length += part.size();
  std::string out;
  out.reserve(headerSize(length) + length);
  appendFrameHeader(out, opcode, length);
  for (std::string_view part : parts) out += part;
  return out;
}

std::string_view framePayload(std::string_view frame) {
  // Needs at least two bytes. The result points into frame, which must outlive it.
  auto length = static_cast<std::uint8_t>(frame[1]) & 0x7F;
  return frame.substr(length < 126 ? 2 : length == 126 ? 4 : 10);
}

std::string encodeCloseFrame(std::uint16_t code) {
  // High byte first: 1000 becomes 0x03, 0xE8.
  char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return encodeFrame(Opcode::Close, {payload, 2});
}

}  // namespace halvetra
