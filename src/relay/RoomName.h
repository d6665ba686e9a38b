#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/StatusError.h"

namespace halvetra {

// The longest room name, in bytes; the backplane's envelopes carry the same rooms.
inline constexpr std::size_t kMaxRoomNameBytes = 64;

// The room a handshake's target asks for with its query parameter room=NAME:
// the percent-decoded name ("+" stays a plus), 1 to 64 bytes of UTF-8; the
// empty string, which is the default room, when there is no such parameter.
// A malformed, empty, over-long or repeated room is a 400.
Expected<std::string, StatusError> requestedRoom(std::string_view target);

}  // namespace halvetra
