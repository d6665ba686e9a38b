/*
 * Encodes and decodes the plain envelope, a header, instance id, room and payload in one string,
 * and holds the version test, room check and rejection texts that the record code and Backplane
 * share.
 */
#include "backplane/Envelope.h"

#include <string>

#include "backplane/FieldReader.h"
#include "relay/RoomName.h"
#include "text/Utf8.h"

namespace halvetra {

namespace {

constexpr std::string_view kHeader = "halvetra/1 ";

}  // namespace

// Counts bytes, not characters; an empty room passes.
bool isValidRoom(std::string_view room) {
  return room.size() <= kMaxRoomNameBytes && isValidUtf8(room);
}

// Does not check the room, so callers run isValidRoom first, as publish does.
std::string encodeEnvelope(std::string_view instanceId, std::string_view room,
                           std::string_view payload) {
  std::string out;
  out.reserve(kHeader.size() + instanceId.size() + 4 + room.size() + payload.size());
  out.append(kHeader).append(instanceId).append(1, ' ');
  appendRoom(out, room);
  out.append(payload);
  return out;
}

Expected<Envelope, EnvelopeRejection> decodeEnvelope(std::string_view text) {
  FieldReader in(text);
  Envelope envelope;
  envelope.instanceId = in.header(kHeader);
  envelope.room = in.room();
  envelope.payload = in.rest();
  // One check covers all three reads above; no partly read envelope gets out.
  if (auto fault = in.fault()) return *fault;
  return envelope;
}

// The space must follow directly: for halvetra/1, the text "halvetra/10 x" does not match.
// Requiring a longer text keeps the index in range.
bool hasVersion(std::string_view text, std::string_view version) {
  return text.size() > version.size() && text.substr(0, version.size()) == version &&
         text[version.size()] == ' ';
}

// Phrased to fit after "the first was" in Backplane's log line.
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
    case EnvelopeRejection::BadKind:
      return "an unknown record";
    case EnvelopeRejection::BadLayout:
      return "a bad layout";
    case EnvelopeRejection::BadPeerId:
      return "a bad peer id";
    case EnvelopeRejection::BadUser:
      return "a bad user";
    case EnvelopeRejection::BadSnapshot:
      return "a bad snapshot chunk";
  }
  return "unknown";
}

}  // namespace halvetra
