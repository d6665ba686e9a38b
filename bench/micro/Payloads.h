#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvetra::bench {

// Messages as peers send them, each exactly `size` bytes (at least 64).

// {"type":"offer","sdp":"v=0\r\n..."}: a session description, all ASCII.
std::string offerMessage(std::size_t size);

// The same offer under "kind" instead of "type": valid JSON the relay ignores.
std::string untypedMessage(std::size_t size);

// {"type":"chat","text":"..."} with two-, three- and four-byte characters.
std::string multibyteMessage(std::size_t size);

// The chat message as a Latin-1 client would send it: every accented letter is
// a byte that cannot start a UTF-8 sequence.
std::string latin1Message(std::size_t size);

// A client frame (FIN, masked) carrying one text message.
std::string maskedTextFrame(std::string_view payload);

}  // namespace halvetra::bench
