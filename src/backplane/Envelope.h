#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/Expected.h"

namespace halvetra {

// What a relay puts on the backplane's channel for each message it relays:
//
//   halvetra/1 <instance id> <room length>:<room><payload>
//
// The instance id is 32 lowercase hex digits, so a relay knows its own
// messages when they come back; the room length is the room's size in bytes,
// in decimal without leading zeros, from 0 to kMaxRoomNameBytes (64, as for
// the rooms a handshake may ask for); the room is UTF-8 (empty for the
// default room); the payload, the message text exactly as the peer sent it,
// runs to the end. Nothing is escaped, so encoding copies the
// payload once and decoding copies nothing.
inline constexpr std::string_view kEnvelopeVersion = "halvetra/1";
inline constexpr std::size_t kInstanceIdLength = 32;

// The parts of a decoded envelope; each views the text it was decoded from.
struct Envelope {
  std::string_view instanceId;
  std::string_view room;
  std::string_view payload;
};

// With peer ids on, relays speak records of their presence instead, one per
// text on the channel, in the same canonical style:
//
//   halvetra/2 <instance id> hello
//   halvetra/2 <instance id> heartbeat
//   halvetra/2 <instance id> bye
//   halvetra/2 <instance id> joined <room length>:<room> <id> <user>
//   halvetra/2 <instance id> left <room length>:<room> <id>
//   halvetra/2 <instance id> message <room length>:<room> <from> <to> <payload>
//   halvetra/2 <instance id> snapshot <serial> <index>/<count>[ <room length>:<room> <id>
//   <user>]...
//
// An id is a peer's: kRecordPeerIdLength of [A-Za-z0-9_-]. A user is "-" for none,
// or <length>:<bytes>, at most kMaxRecordUserBytes of UTF-8. A message's to is "-"
// when it goes to the whole room, else the one peer's id; its payload runs to
// the end. A snapshot lists all the relay's peers, kSnapshotChunkPeers at
// most in each chunk: chunks 0 to count - 1 of one serial, one after the
// other, make the whole list, and a relay without peers sends one empty chunk.
// Numbers are decimal without leading zeros; fields are parted by one space.
inline constexpr std::string_view kRecordVersion = "halvetra/2";
inline constexpr std::size_t kRecordPeerIdLength = 16;
inline constexpr std::size_t kMaxRecordUserBytes = 256;
inline constexpr std::size_t kSnapshotChunkPeers = 256;
inline constexpr std::uint64_t kMaxSnapshotSerial = 9'999'999'999'999'999'999u;
// Enough chunks for the most peers a relay keeps of all the others together.
inline constexpr std::size_t kMaxSnapshotChunks = 1024;

enum class ChannelRecordKind { Hello, Heartbeat, Bye, Joined, Left, Message, Snapshot };

// A peer as records name it; each part views the text or the caller's strings.
struct ChannelPeer {
  std::string_view room;
  std::string_view id;
  std::optional<std::string_view> user;

  friend bool operator==(const ChannelPeer&, const ChannelPeer&) = default;
};

// One record, its parts viewing the text it was decoded from. Which parts
// count depends on the kind: Joined has room, id and user; Left room and id;
// Message room, id (its sender), to and payload; Snapshot serial, index,
// count and peers.
struct ChannelRecord {
  ChannelRecordKind kind = ChannelRecordKind::Heartbeat;
  std::string_view instanceId{};
  std::string_view room{};
  std::string_view id{};
  std::optional<std::string_view> user{};
  std::optional<std::string_view> to{};
  std::string_view payload{};
  std::uint64_t serial = 0;
  std::size_t index = 0;
  std::size_t count = 1;
  std::vector<ChannelPeer> peers{};
};

// Why a text on the channel is not an envelope or record this relay takes.
enum class EnvelopeRejection {
  NotEnvelope,    // does not start with "halvetra/"
  WrongVersion,   // another version's envelope
  BadInstanceId,  // not 32 lowercase hex digits and a space
  BadRoomLength,  // not a decimal number without leading zeros, then ':'
  RoomTooLong,    // over kMaxRoomNameBytes
  RoomNotUtf8,
  Truncated,    // ends before the room does, everything before it right
  BadKind,      // a record of no kind named above
  BadLayout,    // a separator missing, or bytes after the record's end
  BadPeerId,    // not kRecordPeerIdLength of [A-Za-z0-9_-]
  BadUser,      // not "-", nor a length up to kMaxRecordUserBytes and as many bytes of UTF-8
  BadSnapshot,  // a serial, index or count out of range, or too many peers in one chunk
};

// Whether a room can travel in an envelope: at most kMaxRoomNameBytes of valid UTF-8.
bool isValidRoom(std::string_view room);
// Whether id is a peer id as records carry it.
bool isValidPeerId(std::string_view id);
// Whether user can travel in a record: at most kMaxRecordUserBytes of valid UTF-8.
bool isValidUser(std::string_view user);
// Whether each part of peer can travel in a record.
bool isValidPeer(const ChannelPeer& peer);
// Whether the parts of record that count for its kind can travel, as
// decodeChannelRecord checks them; the instance id is the caller's own.
bool isValidRecord(const ChannelRecord& record);

// The envelope of one message. instanceId must be kInstanceIdLength lowercase
// hex digits and room must be valid (isValidRoom); decodeEnvelope gives the
// same three back.
std::string encodeEnvelope(std::string_view instanceId, std::string_view room,
                           std::string_view payload);

// The parts of text, or why it is not an envelope. Only the canonical form
// decodes, so encodeEnvelope of the parts gives text back byte for byte.
Expected<Envelope, EnvelopeRejection> decodeEnvelope(std::string_view text);

// The text of record, whose parts must be valid for its kind (as decodeChannelRecord
// checks them); decodeChannelRecord gives the record back.
std::string encodeChannelRecord(const ChannelRecord& record);

// The chunks of one snapshot of peers, in the order they go out.
std::vector<std::string> encodeSnapshot(std::string_view instanceId, std::uint64_t serial,
                                        std::span<const ChannelPeer> peers);

// The record text holds, or why it is not one. Only the canonical form
// decodes, so encodeChannelRecord of the result gives text back byte for byte.
Expected<ChannelRecord, EnvelopeRejection> decodeChannelRecord(std::string_view text);

// Whether text starts as an envelope of version (kEnvelopeVersion or
// kRecordVersion), whatever follows: how a relay tells the other kind of
// relay's traffic from junk.
bool hasVersion(std::string_view text, std::string_view version);

// A short name for the log: "wrong version", "truncated", ...
std::string_view rejectionText(EnvelopeRejection rejection);

}  // namespace halvetra
