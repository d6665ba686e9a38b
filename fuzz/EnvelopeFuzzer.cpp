// The backplane's envelope on arbitrary bytes: decoding never crashes, what
// decodes is the canonical form (encoding its parts gives the bytes back),
// and any id, valid room and payload cut from the input survive a round trip.
// The same for the records of peer ids: what decodes encodes back to itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "backplane/Envelope.h"
#include "relay/RoomName.h"

namespace {

void checkDecode(std::string_view text) {
  auto decoded = halvetra::decodeEnvelope(text);
  if (decoded.ok()) {
    if (halvetra::encodeEnvelope(decoded->instanceId, decoded->room, decoded->payload) != text) {
      __builtin_trap();
    }
  }
}

void checkRecord(std::string_view text) {
  auto decoded = halvetra::decodeChannelRecord(text);
  if (decoded.ok()) {
    if (halvetra::encodeChannelRecord(*decoded) != text) __builtin_trap();
  }
}

void checkRoundTrip(std::string_view input) {
  // The first byte picks the room's length; 16 more bytes make the id.
  if (input.size() < 17) return;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char byte : input.substr(1, 16)) {
    id += kHex[byte >> 4];
    id += kHex[byte & 0x0F];
  }
  std::string_view rest = input.substr(17);
  std::size_t roomLength = static_cast<unsigned char>(input[0]) % (halvetra::kMaxRoomNameBytes + 1);
  if (roomLength > rest.size()) roomLength = rest.size();
  std::string_view room = rest.substr(0, roomLength);
  std::string_view payload = rest.substr(roomLength);
  if (!halvetra::isValidRoom(room)) return;

  std::string text = halvetra::encodeEnvelope(id, room, payload);
  auto decoded = halvetra::decodeEnvelope(text);
  if (!decoded.ok() || decoded->instanceId != id || decoded->room != room ||
      decoded->payload != payload) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  checkDecode(input);
  checkRecord(input);
  checkRoundTrip(input);
  return 0;
}
