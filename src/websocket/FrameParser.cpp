#include "websocket/FrameParser.h"

#include <algorithm>
#include <cstring>

#include "websocket/Protocol.h"

namespace halvetra {

std::optional<std::uint16_t> FrameParser::check() const {
  // Refused from the header alone: the payload is never read.
  if (remaining_ > maxPayload_) return close_code::kMessageTooBig;
  // RFC 6455 5.5: control frames must not be fragmented.
  if (isControl(opcode_) && !fin_) return close_code::kProtocolError;
  // RFC 6455 5.5: and carry at most 125 bytes.
  if (isControl(opcode_) && remaining_ > kMaxControlPayload) {
    return close_code::kProtocolError;
  }
  return std::nullopt;
}

void FrameParser::startPayload(Sink& sink) {
  sink.onFrameStart(FrameHeader{fin_, opcode_, remaining_});
  maskOffset_ = 0;
  if (remaining_ == 0) {
    sink.onFrameEnd();
    state_ = State::Header;
    fieldSize_ = 2;
    fieldGot_ = 0;
  } else {
    state_ = State::Payload;
  }
}

namespace {

// XORs eight bytes at a time with the key turned to the current offset: the
// byte loop does not vectorize and runs at a tenth of the speed.
void unmask(char* data, std::size_t size, const std::array<unsigned char, 4>& key,
            std::size_t offset) {
  std::array<unsigned char, 8> turned{};
  for (std::size_t i = 0; i < 8; ++i) turned[i] = key[(offset + i) & 3];
  std::uint64_t wide;
  std::memcpy(&wide, turned.data(), sizeof wide);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, sizeof word);
    word ^= wide;
    std::memcpy(data + i, &word, sizeof word);
  }
  for (; i < size; ++i)
    data[i] = static_cast<char>(static_cast<unsigned char>(data[i]) ^ turned[i & 7]);
}

}  // namespace

std::optional<std::uint16_t> FrameParser::parse(char* data, std::size_t size, Sink& sink) {
  std::size_t at = 0;
  while (at < size && state_ != State::Failed) {
    if (state_ == State::Payload) {
      auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, size - at));
      char* piece = data + at;
      if (masked_) {
        unmask(piece, take, mask_, maskOffset_);
        maskOffset_ = static_cast<std::uint8_t>((maskOffset_ + take) & 3);
      }
      at += take;
      remaining_ -= take;
      sink.onFramePayload({piece, take});
      if (remaining_ == 0) {
        sink.onFrameEnd();
        state_ = State::Header;
        fieldSize_ = 2;
        fieldGot_ = 0;
      }
      continue;
    }

    // Header, extended length and mask key: gather the field's bytes first.
    while (fieldGot_ < fieldSize_ && at < size)
      field_[fieldGot_++] = static_cast<unsigned char>(data[at++]);
    if (fieldGot_ < fieldSize_) break;
    fieldGot_ = 0;

    switch (state_) {
      case State::Header: {
        fin_ = (field_[0] & 0x80) != 0;
        opcode_ = static_cast<Opcode>(field_[0] & 0x0F);
        masked_ = (field_[1] & 0x80) != 0;
        std::uint8_t length = field_[1] & 0x7F;
        if (length >= 126) {
          state_ = State::ExtendedLength;
          fieldSize_ = static_cast<std::uint8_t>(length == 126 ? 2 : 8);
          continue;
        }
        remaining_ = length;
        break;
      }
      case State::ExtendedLength: {
        remaining_ = 0;
        for (std::size_t i = 0; i < fieldSize_; ++i) remaining_ = (remaining_ << 8) | field_[i];
        break;  // a 64-bit length with its top bit set is simply too long
      }
      case State::MaskKey:
        std::copy_n(field_.begin(), 4, mask_.begin());
        startPayload(sink);
        continue;
      case State::Payload:
      case State::Failed:
        break;
    }

    // The length is known: check before reading anything more.
    if (auto code = check()) {
      state_ = State::Failed;
      return code;
    }
    if (masked_) {
      state_ = State::MaskKey;
      fieldSize_ = 4;
    } else {
      startPayload(sink);
    }
  }
  return std::nullopt;
}

}  // namespace halvetra
