#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halvetra {

// RFC 6455 5.2 opcodes; 3-7 and 11-15 are reserved.
enum class Opcode : std::uint8_t {
  Continuation = 0,
  Text = 1,
  Binary = 2,
  Close = 8,
  Ping = 9,
  Pong = 10,
};

inline bool isControlOpcode(std::uint8_t opcode) { return opcode >= 8; }

// RFC 6455 7.4.1 status codes this endpoint uses.
namespace close_code {
inline constexpr std::uint16_t kNormal = 1000;
inline constexpr std::uint16_t kProtocolError = 1002;
inline constexpr std::uint16_t kNoStatus = 1005;  // never on the wire
inline constexpr std::uint16_t kAbnormal = 1006;  // never on the wire
inline constexpr std::uint16_t kPolicyViolation = 1008;
inline constexpr std::uint16_t kMessageTooBig = 1009;
inline constexpr std::uint16_t kInternalError = 1011;
}  // namespace close_code

// RFC 6455 5.5: control frames carry at most 125 bytes.
inline constexpr std::size_t kMaxControlPayload = 125;

// A server frame: FIN set, never masked, the length in its shortest form.
std::string encodeFrame(Opcode opcode, std::string_view payload);

// Appends just the header of such a frame, for a payload of the given length.
void appendFrameHeader(std::string& out, Opcode opcode, std::uint64_t length);

// A close frame with a two-byte code and no reason; 1005 and 1006, which mean
// "no code" and "no close frame", go out as 1000.
std::string encodeCloseFrame(std::uint16_t code);

}  // namespace halvetra
