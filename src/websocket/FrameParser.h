#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "websocket/Protocol.h"

namespace halvetra {

// The first bytes of an incoming frame, as far as its payload's handling needs them.
struct FrameHeader {
  bool fin = false;
  Opcode opcode = Opcode::Continuation;  // reserved values included
  std::uint64_t length = 0;
};

// Incoming frames (RFC 6455 5.2) from bytes in any chunking, without a socket.
// The three checks run as soon as the length is known, before the mask key or
// any payload byte: too long (1009), a fragmented control frame (1002), a
// control frame over 125 bytes (1002). A refused frame ends the parser: it
// reads nothing more. RSV bits, the MASK bit and over-long length forms are
// accepted as they come.
class FrameParser {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    // A frame passed the checks; its payload follows.
    virtual void onFrameStart(const FrameHeader& header) = 0;
    // Part of the payload, unmasked; pieces follow the chunking of the input.
    virtual void onFramePayload(std::string_view piece) = 0;
    virtual void onFrameEnd() = 0;
  };

  explicit FrameParser(std::uint64_t maxPayload) : maxPayload_(maxPayload) {}

  // Feeds bytes, unmasking payloads in place. Returns the close code of a
  // refused frame, once; afterwards everything is dropped.
  std::optional<std::uint16_t> parse(char* data, std::size_t size, Sink& sink);

 private:
  enum class State : std::uint8_t { Header, ExtendedLength, MaskKey, Payload, Failed };

  std::optional<std::uint16_t> check() const;
  void startPayload(Sink& sink);

  // Every open connection holds one, so the small fields are packed together.
  const std::uint64_t maxPayload_;
  std::uint64_t remaining_ = 0;  // the frame's length until its payload starts, then what is left
  std::array<unsigned char, 8> field_{};  // header, length or key bytes so far
  std::array<unsigned char, 4> mask_{};
  State state_ = State::Header;
  Opcode opcode_ = Opcode::Continuation;
  bool fin_ = false;
  bool masked_ = false;
  std::uint8_t fieldSize_ = 2;  // how many the current field needs
  std::uint8_t fieldGot_ = 0;
  std::uint8_t maskOffset_ = 0;
};

}  // namespace halvetra
