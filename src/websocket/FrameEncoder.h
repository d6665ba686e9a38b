#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "websocket/Protocol.h"

namespace halvetra {

// A server frame: FIN set, never masked, the length in its shortest form.
std::string encodeFrame(Opcode opcode, std::string_view payload);

// The same frame for the payload that is parts one after another, written
// in one copy: a payload with a piece inserted needs no joined string first.
std::string encodeFrameFromParts(Opcode opcode, std::span<const std::string_view> parts);

// The payload of a frame encodeFrame wrote.
std::string_view framePayload(std::string_view frame);

// Appends just the header of such a frame, for a payload of the given length.
void appendFrameHeader(std::string& out, Opcode opcode, std::uint64_t length);

// A close frame with a two-byte code, as given, and no reason.
std::string encodeCloseFrame(std::uint16_t code);

}  // namespace halvetra
