#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace halvetra {

// What a relay puts on the backplane's channel for each message it relays:
//
//   halvetra/1 <instance id> <room length>:<room><payload>
//
// The instance id is 32 lowercase hex digits, so a relay knows its own
// messages when they come back; the room length is the room's size in bytes,
// in decimal without leading zeros, from 0 to 64; the room is UTF-8 (empty
// for the default room); the payload, the message text exactly as the peer
// sent it, runs to the end. Nothing is escaped, so encoding copies the
// payload once and decoding copies nothing.
inline constexpr std::string_view kEnvelopeVersion = "halvetra/1";
inline constexpr std::size_t kInstanceIdLength = 32;
inline constexpr std::size_t kMaxRoomBytes = 64;

// The parts of a decoded envelope; each views the text it was decoded from.
struct Envelope {
  std::string_view instanceId;
  std::string_view room;
  std::string_view payload;
};

// Why a text on the channel is not an envelope this relay takes.
enum class EnvelopeRejection {
  NotEnvelope,    // does not start with "halvetra/"
  WrongVersion,   // another version's envelope
  BadInstanceId,  // not 32 lowercase hex digits and a space
  BadRoomLength,  // not a decimal number without leading zeros, then ':'
  RoomTooLong,    // over kMaxRoomBytes
  RoomNotUtf8,
  Truncated,  // ends before the room does, everything before it right
};

// Whether a room can travel in an envelope: at most kMaxRoomBytes of valid UTF-8.
bool isValidRoom(std::string_view room);

// The envelope of one message. instanceId must be kInstanceIdLength lowercase
// hex digits and room must be valid (isValidRoom); decodeEnvelope gives the
// same three back.
std::string encodeEnvelope(std::string_view instanceId, std::string_view room,
                           std::string_view payload);

// The parts of text, or why it is not an envelope. Only the canonical form
// decodes, so encodeEnvelope of the parts gives text back byte for byte.
std::variant<Envelope, EnvelopeRejection> decodeEnvelope(std::string_view text);

// A short name for the log: "wrong version", "truncated", ...
std::string_view rejectionText(EnvelopeRejection rejection);

}  // namespace halvetra
