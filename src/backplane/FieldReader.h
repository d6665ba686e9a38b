#pragma once

// How the envelope and the records are read and written, field by field,
// shared by their two sources (Envelope.cpp, ChannelRecord.cpp): no other
// file includes it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backplane/Envelope.h"
#include "relay/RoomName.h"
#include "text/Ascii.h"
#include "text/Utf8.h"

namespace halvetra {

// The fixed start of every envelope; the version is what comes after the
// family's name and before the first space.
inline constexpr std::string_view kFamily = "halvetra/";
// Any 19 digits fit in 64 bits; a 20th is refused before it is added up.
inline constexpr std::size_t kMaxNumberDigits = 19;

inline bool isLowerHex(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f'); }

// Reads the fields of an envelope or record from the front. The first fault
// sticks: every read after it gives an empty value, so a decoder reads all
// its fields and asks once at the end. Nothing is copied.
class FieldReader {
 public:
  explicit FieldReader(std::string_view text) : text_(text) {}

  std::optional<EnvelopeRejection> fault() const {
    return failed_ ? std::optional<EnvelopeRejection>(fault_) : std::nullopt;
  }
  bool atEnd() const { return at_ == text_.size(); }

  // The envelope's fixed start, through the space after the instance id.
  std::string_view header(std::string_view start) {
    for (std::size_t i = 0; i < start.size(); ++i, ++at_) {
      if (atEnd()) return fail(EnvelopeRejection::Truncated);
      if (text_[at_] != start[i]) {
        return fail(i < kFamily.size() ? EnvelopeRejection::NotEnvelope
                                       : EnvelopeRejection::WrongVersion);
      }
    }
    std::size_t from = at_;
    for (std::size_t i = 0; i < kInstanceIdLength; ++i, ++at_) {
      if (atEnd()) return fail(EnvelopeRejection::Truncated);
      if (!isLowerHex(text_[at_])) return fail(EnvelopeRejection::BadInstanceId);
    }
    if (atEnd()) return fail(EnvelopeRejection::Truncated);
    if (text_[at_++] != ' ') return fail(EnvelopeRejection::BadInstanceId);
    return text_.substr(from, kInstanceIdLength);
  }

  // <length>:<room>
  std::string_view room() {
    std::size_t length =
        number(kMaxRoomNameBytes, EnvelopeRejection::BadRoomLength, EnvelopeRejection::RoomTooLong);
    separator(':', EnvelopeRejection::BadRoomLength);
    std::string_view room = bytes(length);
    if (!failed_ && !isValidUtf8(room)) return fail(EnvelopeRejection::RoomNotUtf8);
    return room;
  }

  std::string_view peerId() {
    if (failed_) return {};
    if (text_.size() - at_ < kRecordPeerIdLength) return fail(EnvelopeRejection::Truncated);
    std::string_view id = text_.substr(at_, kRecordPeerIdLength);
    if (!isValidPeerId(id)) return fail(EnvelopeRejection::BadPeerId);
    at_ += kRecordPeerIdLength;
    return id;
  }

  // "-", or <length>:<user>
  std::optional<std::string_view> user() {
    if (dash()) return std::nullopt;
    std::size_t length =
        number(kMaxRecordUserBytes, EnvelopeRejection::BadUser, EnvelopeRejection::BadUser);
    separator(':', EnvelopeRejection::BadUser);
    std::string_view user = bytes(length);
    if (!failed_ && !isValidUtf8(user)) return fail(EnvelopeRejection::BadUser);
    return user;
  }

  // "-", or a peer id
  std::optional<std::string_view> target() {
    if (dash()) return std::nullopt;
    return peerId();
  }

  // A decimal number up to max without leading zeros. Reading stops as soon
  // as it is too big, so a long run of digits costs nothing.
  std::uint64_t number(std::uint64_t max, EnvelopeRejection bad, EnvelopeRejection tooBig) {
    if (failed_) return 0;
    if (atEnd()) {
      fail(EnvelopeRejection::Truncated);
      return 0;
    }
    if (!isAsciiDigit(text_[at_])) {
      fail(bad);
      return 0;
    }
    std::uint64_t value = 0;
    for (std::size_t digits = 0; !atEnd() && isAsciiDigit(text_[at_]); ++at_, ++digits) {
      // a leading zero: "0" alone is the only way to write nothing
      if (digits == 1 && value == 0) {
        fail(bad);
        return 0;
      }
      if (digits == kMaxNumberDigits) {
        fail(tooBig);
        return 0;
      }
      value = value * 10 + static_cast<std::uint64_t>(text_[at_] - '0');
      if (value > max) {
        fail(tooBig);
        return 0;
      }
    }
    return value;
  }

  void separator(char c, EnvelopeRejection bad) {
    if (failed_) return;
    if (atEnd()) {
      fail(EnvelopeRejection::Truncated);
    } else if (text_[at_++] != c) {
      fail(bad);
    }
  }

  // The letters up to the next space or the end.
  std::string_view word() {
    if (failed_) return {};
    std::size_t from = at_;
    while (!atEnd() && text_[at_] >= 'a' && text_[at_] <= 'z') ++at_;
    return text_.substr(from, at_ - from);
  }

  std::string_view rest() {
    if (failed_) return {};
    return text_.substr(std::exchange(at_, text_.size()));
  }

  void end() {
    if (!failed_ && !atEnd()) fail(EnvelopeRejection::BadLayout);
  }

  std::string_view fail(EnvelopeRejection rejection) {
    if (!failed_) fault_ = rejection;
    failed_ = true;
    return {};
  }

 private:
  std::string_view bytes(std::size_t length) {
    if (failed_) return {};
    if (text_.size() - at_ < length) return fail(EnvelopeRejection::Truncated);
    std::string_view part = text_.substr(at_, length);
    at_ += length;
    return part;
  }

  // A lone "-" field: followed by a space or the end, as no id or length is.
  bool dash() {
    if (failed_ || atEnd() || text_[at_] != '-') return false;
    if (at_ + 1 != text_.size() && text_[at_ + 1] != ' ') return false;
    ++at_;
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  bool failed_ = false;
  EnvelopeRejection fault_ = EnvelopeRejection::NotEnvelope;  // the first, once failed_
};

inline void appendRoom(std::string& out, std::string_view room) {
  out.append(std::to_string(room.size())).append(1, ':').append(room);
}

}  // namespace halvetra
