#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "websocket/FrameParser.h"

namespace halvetra {

// Frames to messages and control events (RFC 6455 5.4, 5.5). Text and binary
// messages are joined from their fragments; control frames between fragments
// are handled on their own; reserved opcodes are ignored.
class MessageAssembler : public FrameParser::Sink {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    // A whole text message, repaired to valid UTF-8.
    virtual void onText(std::string text) = 0;
    virtual void onBinary(std::string bytes) = 0;
    virtual void onPing(std::string_view payload) = 0;
    virtual void onPong() = 0;
    // The peer's close frame, with its code if it carried one.
    virtual void onClose(std::optional<std::uint16_t> code) = 0;
    // A continuation with no message to continue: the frame is dropped.
    virtual void onProtocolError(std::uint16_t code) = 0;
    // The message would grow past its limit; it is dropped.
    virtual void onMessageTooBig() = 0;
  };

  MessageAssembler(Sink& sink, std::uint64_t maxMessageSize)
      : sink_(sink), maxMessageSize_(maxMessageSize) {}

  void onFrameStart(const FrameHeader& header) override;
  void onFramePayload(std::string_view piece) override;
  void onFrameEnd() override;

 private:
  enum class Target : std::uint8_t { Message, Control, Nowhere };

  void checkSize(std::uint64_t frameLength);

  // Every open connection holds one, so the small fields are packed
  // together, and a control frame's payload (at most 125 bytes, between a
  // message's frames) is kept after the open message's bytes rather than in
  // a string of its own.
  Sink& sink_;
  const std::uint64_t maxMessageSize_;
  Target target_ = Target::Nowhere;
  Opcode opcode_ = Opcode::Continuation;  // the current frame's
  bool fin_ = false;
  std::uint8_t controlSize_ = 0;
  std::optional<Opcode> pendingType_;  // text or binary, while a message is open
  std::string pendingMessage_;
};

}  // namespace halvetra
