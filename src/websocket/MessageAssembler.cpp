#include "websocket/MessageAssembler.h"

#include "text/Utf8.h"
#include "websocket/Protocol.h"

namespace halvetra {

void MessageAssembler::onFrameStart(const FrameHeader& header) {
  frame_ = header;
  Opcode opcode = header.opcode;
  if (isControl(opcode)) {
    control_.clear();
    target_ = Target::Control;
  } else if (opcode == Opcode::Text || opcode == Opcode::Binary) {
    // A new data frame inside an open message extends it, keeping its first type.
    if (!pendingType_) pendingType_ = header.opcode;
    target_ = Target::Message;
    checkSize(header.length);
  } else if (opcode == Opcode::Continuation) {
    target_ = pendingType_ ? Target::Message : Target::Nowhere;
    if (pendingType_) {
      checkSize(header.length);
    } else {
      sink_.onProtocolError(close_code::kProtocolError);
    }
  } else {
    target_ = Target::Nowhere;  // reserved data opcode
  }
}

// Refused from the frame's header, before its payload is buffered.
void MessageAssembler::checkSize(std::uint64_t frameLength) {
  if (frameLength <= maxMessageSize_ - pendingMessage_.size()) return;
  pendingMessage_.clear();
  pendingMessage_.shrink_to_fit();
  pendingType_.reset();
  target_ = Target::Nowhere;
  sink_.onMessageTooBig();
}

void MessageAssembler::onFramePayload(std::string_view piece) {
  if (target_ == Target::Message) {
    pendingMessage_.append(piece);
  } else if (target_ == Target::Control) {
    control_.append(piece);
  }
}

void MessageAssembler::onFrameEnd() {
  if (target_ == Target::Control) {
    switch (frame_.opcode) {
      case Opcode::Ping:
        sink_.onPing(control_);
        break;
      case Opcode::Pong:
        sink_.onPong();
        break;
      case Opcode::Close: {
        std::optional<std::uint16_t> code;
        if (control_.size() >= 2) {
          code = static_cast<std::uint16_t>((static_cast<unsigned char>(control_[0]) << 8) |
                                            static_cast<unsigned char>(control_[1]));
        }
        sink_.onClose(code);
        break;
      }
      default:
        break;  // reserved control opcode
    }
    return;
  }
  if (target_ != Target::Message || !frame_.fin) return;
  std::string message = std::move(pendingMessage_);
  pendingMessage_.clear();
  Opcode type = *pendingType_;
  pendingType_.reset();
  if (type == Opcode::Text) {
    sink_.onText(repairUtf8(std::move(message)));
  } else {
    sink_.onBinary(std::move(message));
  }
}

}  // namespace halvetra
