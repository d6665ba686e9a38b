#include "websocket/MessageAssembler.h"

#include <array>

#include "text/Utf8.h"
#include "websocket/Protocol.h"

namespace halvetra {

void MessageAssembler::onFrameStart(const FrameHeader& header) {
  opcode_ = header.opcode;
  fin_ = header.fin;
  Opcode opcode = header.opcode;
  if (isControl(opcode)) {
    controlSize_ = 0;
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
    pendingMessage_.append(piece);  // at most 125 bytes: the parser checked
    controlSize_ = static_cast<std::uint8_t>(controlSize_ + piece.size());
  }
}

void MessageAssembler::onFrameEnd() {
  if (target_ == Target::Control) {
    // Off the message's end before the sink hears of it: the sink may close the session.
    std::array<char, kMaxControlPayload> payload;
    std::size_t start = pendingMessage_.size() - controlSize_;
    pendingMessage_.copy(payload.data(), controlSize_, start);
    pendingMessage_.resize(start);
    std::string_view control(payload.data(), controlSize_);
    switch (opcode_) {
      case Opcode::Ping:
        sink_.onPing(control);
        break;
      case Opcode::Pong:
        sink_.onPong();
        break;
      case Opcode::Close: {
        std::optional<std::uint16_t> code;
        if (control.size() >= 2) {
          code = static_cast<std::uint16_t>((static_cast<unsigned char>(control[0]) << 8) |
                                            static_cast<unsigned char>(control[1]));
        }
        sink_.onClose(code);
        break;
      }
      default:
        break;  // reserved control opcode
    }
    return;
  }
  if (target_ != Target::Message || !fin_) return;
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
