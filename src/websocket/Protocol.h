#pragma once

#include <cstddef>
#include <cstdint>

namespace halvetra {

// RFC 6455 5.2 opcodes; 3-7 and 11-15 are reserved, and a frame may carry any
// of the sixteen values.
enum class Opcode : std::uint8_t {
  Continuation = 0,
  Text = 1,
  Binary = 2,
  Close = 8,
  Ping = 9,
  Pong = 10,
};

// RFC 6455 5.5: opcodes 8-15 are control frames.
inline bool isControl(Opcode opcode) { return static_cast<std::uint8_t>(opcode) >= 8; }

// RFC 6455 7.4.1 status codes this endpoint uses.
namespace close_code {
inline constexpr std::uint16_t kNormal = 1000;
inline constexpr std::uint16_t kProtocolError = 1002;
inline constexpr std::uint16_t kNoStatus = 1005;  // a close frame without a code; never sent
inline constexpr std::uint16_t kAbnormal = 1006;  // no close frame at all; never sent
inline constexpr std::uint16_t kPolicyViolation = 1008;
inline constexpr std::uint16_t kMessageTooBig = 1009;
inline constexpr std::uint16_t kInternalError = 1011;
}  // namespace close_code

// RFC 6455 5.5: control frames carry at most 125 bytes.
inline constexpr std::size_t kMaxControlPayload = 125;

}  // namespace halvetra
