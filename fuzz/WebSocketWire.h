#pragma once

// Both sides of a WebSocket's wire for the conversation targets: client
// frames built from fuzzed fields, a strict reader of what the server writes,
// and the messages the relay queues to the session, to check it against.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "websocket/FrameEncoder.h"
#include "websocket/Protocol.h"

namespace halvetra::fuzz {

// A client frame from fuzzed fields: mostly final, masked and well-formed, so
// the session gets past its checks; now and then a reserved opcode or RSV
// bit, a cleared FIN, a long length form, an unmasked frame or a length that
// claims more than follows.
inline std::string fuzzedClientFrame(FuzzedDataProvider& in) {
  static constexpr std::uint8_t kOpcodes[] = {1, 1, 0, 2, 9, 10, 8, 3, 11};
  static constexpr std::uint16_t kCloseCodes[] = {1000, 1001, 1002, 1005, 1006,
                                                  1009, 1011, 1015, 3000, 4999};
  static constexpr std::uint64_t kClaimedExtra[] = {1, 0x10000, std::uint64_t{1} << 40};
  std::uint8_t opcode = in.PickValueInArray(kOpcodes);
  bool fin = in.ConsumeIntegral<std::uint8_t>() % 4 != 0;
  bool rsv = in.ConsumeIntegral<std::uint8_t>() % 16 == 0;
  std::string payload;
  if (opcode == 8) {
    switch (in.ConsumeIntegralInRange(0, 2)) {
      case 0:
        break;  // no code
      case 1: {
        std::uint16_t code = in.PickValueInArray(kCloseCodes);
        payload = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
        break;
      }
      default:
        payload = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(1, 8));
        break;
    }
  } else if (opcode == 1 && in.ConsumeBool()) {
    payload = R"({"type":")" +
              in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(0, 40)) + R"("})";
  } else {
    payload = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(0, 300));
  }
  std::uint64_t length = payload.size();
  if (in.ConsumeIntegral<std::uint8_t>() % 16 == 0) length += in.PickValueInArray(kClaimedExtra);
  int form = length < 126 ? in.ConsumeIntegralInRange(0, 2) : length <= 0xFFFF ? 1 : 2;
  if (form == 1 && length > 0xFFFF) form = 2;
  bool masked = in.ConsumeIntegral<std::uint8_t>() % 8 != 0;
  std::uint32_t key = in.ConsumeIntegral<std::uint32_t>();

  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0) | (rsv ? 0x40 : 0) | opcode);
  char maskBit = static_cast<char>(masked ? 0x80 : 0);
  if (form == 0) {
    out += static_cast<char>(maskBit | static_cast<char>(length));
  } else if (form == 1) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
  }
  const char keyBytes[4] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16),
                            static_cast<char>(key >> 8), static_cast<char>(key)};
  if (masked) out.append(keyBytes, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out += masked ? static_cast<char>(payload[i] ^ keyBytes[i % 4]) : payload[i];
  }
  return out;
}

struct ServerFrame {
  Opcode opcode;
  std::string_view payload;  // in the wire it was read from
};

struct ServerFrames {
  std::vector<ServerFrame> frames;
  const char* fault = nullptr;  // the first rule broken, if any
};

// Reads what a server writes, strictly, as the wire grows: each frame final,
// no RSV bits, unmasked, text or a control opcode, its length in the shortest
// form; control frames of at most 125 bytes; a close frame carries exactly a
// code, never 1005 or 1006 (this server sends no reason); nothing follows the
// close frame.
class ServerFrameReader {
 public:
  // The frames that wire, everything written so far, completes beyond those
  // read before, or the first rule broken.
  ServerFrames read(std::string_view wire) {
    ServerFrames out;
    auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(wire[i]); };
    auto fail = [&](const char* fault) {
      out.fault = fault;
      return out;
    };
    while (at_ < wire.size()) {
      if (closed_) return fail("bytes after the close frame");
      std::size_t left = wire.size() - at_;
      if (left < 2) break;
      unsigned char first = byteAt(at_);
      unsigned char second = byteAt(at_ + 1);
      if ((first & 0x80) == 0) return fail("a fragment");
      if ((first & 0x70) != 0) return fail("an RSV bit");
      if ((second & 0x80) != 0) return fail("a masked frame");
      auto opcode = static_cast<Opcode>(first & 0x0F);
      if (opcode != Opcode::Text && opcode != Opcode::Ping && opcode != Opcode::Pong &&
          opcode != Opcode::Close) {
        return fail("an opcode this server never sends");
      }
      std::uint64_t length = second & 0x7F;
      std::size_t header = 2;
      if (length == 126) {
        header = 4;
        if (left < header) break;
        length = (std::uint64_t{byteAt(at_ + 2)} << 8) | byteAt(at_ + 3);
        if (length < 126) return fail("a 16-bit length that fits in 7 bits");
      } else if (length == 127) {
        header = 10;
        if (left < header) break;
        length = 0;
        for (std::size_t i = 0; i < 8; ++i) length = (length << 8) | byteAt(at_ + 2 + i);
        if (length <= 0xFFFF || (length >> 63) != 0) {
          return fail("a 64-bit length not in its shortest form");
        }
      }
      if (isControl(opcode) && length > kMaxControlPayload) {
        return fail("a control frame over 125 bytes");
      }
      if (length > left - header) break;
      std::string_view payload = wire.substr(at_ + header, length);
      if (opcode == Opcode::Close) {
        if (payload.size() != 2) return fail("a close frame without exactly a code");
        unsigned code = (unsigned{byteAt(at_ + header)} << 8) | byteAt(at_ + header + 1);
        if (code == close_code::kNoStatus || code == close_code::kAbnormal) {
          return fail("a close code that is never sent");
        }
        closed_ = true;
      }
      out.frames.push_back({opcode, payload});
      at_ += header + length;
    }
    return out;
  }

  // Whether the wire ends inside a frame.
  bool unfinished(std::string_view wire) const { return at_ < wire.size(); }

 private:
  std::size_t at_ = 0;  // where the next frame starts
  bool closed_ = false;
};

// Other peers' messages, queued to a session as the relay does (each encoded
// once), numbered so that the wire shows which came through.
class QueuedMessages {
 public:
  template <class Session>
  void send(Session& session, std::size_t size) {
    std::string text = R"({"type":"m","n":)" + std::to_string(sent_.size()) + "}";
    if (text.size() < size) text.append(size - text.size(), 'x');
    auto frame = std::make_shared<const std::string>(encodeFrame(Opcode::Text, text));
    largestFrame_ = std::max(largestFrame_, frame->size());
    session.sendFrame(std::move(frame));
    sent_.push_back(std::move(text));
  }

  // The rule the text frames among read break, if any: each must be the
  // next message queued.
  const char* checkTexts(const ServerFrames& read) {
    for (const auto& frame : read.frames) {
      if (frame.opcode != Opcode::Text) continue;
      if (texts_ >= sent_.size() || frame.payload != sent_[texts_]) {
        return "text frames that are not the queued messages in order";
      }
      ++texts_;
    }
    return nullptr;
  }

  // Whether the session keeps to cap: what waits behind the write that waits
  // at most the cap or one frame alone, everything not written yet at most
  // twice that.
  template <class Session>
  bool withinCap(const Session& session, std::size_t cap) const {
    std::size_t bound = std::max(cap, largestFrame_);
    return session.waitingBytes() <= bound && session.pendingBytes() <= 2 * bound;
  }

 private:
  std::vector<std::string> sent_;  // in the order queued
  std::size_t texts_ = 0;          // text frames read so far
  std::size_t largestFrame_ = 0;
};

}  // namespace halvetra::fuzz
