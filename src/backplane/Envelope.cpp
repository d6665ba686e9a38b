#include "backplane/Envelope.h"

#include <string>

#include "text/Utf8.h"

namespace halvetra {

namespace {

// The fixed start of every envelope of this version; the version is what
// comes after the family's name and before the first space.
constexpr std::string_view kFamily = "halvetra/";
constexpr std::string_view kHeader = "halvetra/1 ";

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool isValidRoom(std::string_view room) {
  return room.size() <= kMaxRoomBytes && isValidUtf8(room);
}

std::string encodeEnvelope(std::string_view instanceId, std::string_view room,
                           std::string_view payload) {
  std::string length = std::to_string(room.size());
  std::string out;
  out.reserve(kHeader.size() + instanceId.size() + 1 + length.size() + 1 + room.size() +
              payload.size());
  out.append(kHeader).append(instanceId).append(1, ' ').append(length).append(1, ':');
  out.append(room).append(payload);
  return out;
}

std::variant<Envelope, EnvelopeRejection> decodeEnvelope(std::string_view text) {
  std::size_t at = 0;
  for (; at < kHeader.size(); ++at) {
    if (at == text.size()) return EnvelopeRejection::Truncated;
    if (text[at] != kHeader[at]) {
      return at < kFamily.size() ? EnvelopeRejection::NotEnvelope : EnvelopeRejection::WrongVersion;
    }
  }

  Envelope envelope;
  for (std::size_t i = 0; i < kInstanceIdLength; ++i, ++at) {
    if (at == text.size()) return EnvelopeRejection::Truncated;
    if (!isLowerHex(text[at])) return EnvelopeRejection::BadInstanceId;
  }
  envelope.instanceId = text.substr(kHeader.size(), kInstanceIdLength);
  if (at == text.size()) return EnvelopeRejection::Truncated;
  if (text[at++] != ' ') return EnvelopeRejection::BadInstanceId;

  // The length stops being read as soon as it is too big, so a long run of
  // digits costs nothing.
  if (at == text.size()) return EnvelopeRejection::Truncated;
  if (!isDigit(text[at])) return EnvelopeRejection::BadRoomLength;
  std::size_t length = 0;
  std::size_t digits = 0;
  for (; at < text.size() && isDigit(text[at]); ++at, ++digits) {
    // a leading zero: "0" alone is the only way to write nothing
    if (digits == 1 && length == 0) return EnvelopeRejection::BadRoomLength;
    length = length * 10 + static_cast<std::size_t>(text[at] - '0');
    if (length > kMaxRoomBytes) return EnvelopeRejection::RoomTooLong;
  }
  if (at == text.size()) return EnvelopeRejection::Truncated;
  if (text[at++] != ':') return EnvelopeRejection::BadRoomLength;

  if (text.size() - at < length) return EnvelopeRejection::Truncated;
  envelope.room = text.substr(at, length);
  if (!isValidUtf8(envelope.room)) return EnvelopeRejection::RoomNotUtf8;
  envelope.payload = text.substr(at + length);
  return envelope;
}

std::string_view rejectionText(EnvelopeRejection rejection) {
  switch (rejection) {
    case EnvelopeRejection::NotEnvelope:
      return "not an envelope";
    case EnvelopeRejection::WrongVersion:
      return "another version";
    case EnvelopeRejection::BadInstanceId:
      return "a bad instance id";
    case EnvelopeRejection::BadRoomLength:
      return "a bad room length";
    case EnvelopeRejection::RoomTooLong:
      return "a room over 64 bytes";
    case EnvelopeRejection::RoomNotUtf8:
      return "a room that is not UTF-8";
    case EnvelopeRejection::Truncated:
      return "truncated";
  }
  return "unknown";
}

}  // namespace halvetra
