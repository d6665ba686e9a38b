#include "backplane/Envelope.h"

#include <algorithm>
#include <string>
#include <utility>

#include "relay/RoomName.h"
#include "text/Ascii.h"
#include "text/Utf8.h"

namespace halvetra {

namespace {

// The fixed start of every envelope; the version is what comes after the
// family's name and before the first space.
constexpr std::string_view kFamily = "halvetra/";
constexpr std::string_view kHeader = "halvetra/1 ";
constexpr std::string_view kRecordHeader = "halvetra/2 ";
// Any 19 digits fit in 64 bits; a 20th is refused before it is added up.
constexpr std::size_t kMaxNumberDigits = 19;

bool isLowerHex(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f'); }
bool isPeerIdCharacter(char c) { return isAsciiAlphanumeric(c) || c == '_' || c == '-'; }

constexpr std::string_view kindName(ChannelRecordKind kind) {
  switch (kind) {
    case ChannelRecordKind::Hello:
      return "hello";
    case ChannelRecordKind::Heartbeat:
      return "heartbeat";
    case ChannelRecordKind::Bye:
      return "bye";
    case ChannelRecordKind::Joined:
      return "joined";
    case ChannelRecordKind::Left:
      return "left";
    case ChannelRecordKind::Message:
      return "message";
    case ChannelRecordKind::Snapshot:
      return "snapshot";
  }
  return "";
}

constexpr ChannelRecordKind kKinds[] = {ChannelRecordKind::Hello,   ChannelRecordKind::Heartbeat,
                                        ChannelRecordKind::Bye,     ChannelRecordKind::Joined,
                                        ChannelRecordKind::Left,    ChannelRecordKind::Message,
                                        ChannelRecordKind::Snapshot};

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

void appendRoom(std::string& out, std::string_view room) {
  out.append(std::to_string(room.size())).append(1, ':').append(room);
}

void appendUser(std::string& out, std::optional<std::string_view> user) {
  if (!user) {
    out.append(1, '-');
    return;
  }
  out.append(std::to_string(user->size())).append(1, ':').append(*user);
}

void appendPeer(std::string& out, const ChannelPeer& peer) {
  out.append(1, ' ');
  appendRoom(out, peer.room);
  out.append(1, ' ').append(peer.id).append(1, ' ');
  appendUser(out, peer.user);
}

// " <room> <id> <user>", into peer.
void readPeer(FieldReader& in, ChannelPeer& peer) {
  in.separator(' ', EnvelopeRejection::BadLayout);
  peer.room = in.room();
  in.separator(' ', EnvelopeRejection::BadLayout);
  peer.id = in.peerId();
  in.separator(' ', EnvelopeRejection::BadLayout);
  peer.user = in.user();
}

}  // namespace

bool isValidRoom(std::string_view room) {
  return room.size() <= kMaxRoomNameBytes && isValidUtf8(room);
}

bool isValidPeerId(std::string_view id) {
  return id.size() == kRecordPeerIdLength && std::all_of(id.begin(), id.end(), isPeerIdCharacter);
}

bool isValidUser(std::string_view user) {
  return user.size() <= kMaxRecordUserBytes && isValidUtf8(user);
}

bool isValidPeer(const ChannelPeer& peer) {
  return isValidRoom(peer.room) && isValidPeerId(peer.id) &&
         (!peer.user || isValidUser(*peer.user));
}

bool isValidRecord(const ChannelRecord& record) {
  switch (record.kind) {
    case ChannelRecordKind::Hello:
    case ChannelRecordKind::Heartbeat:
    case ChannelRecordKind::Bye:
      return true;
    case ChannelRecordKind::Joined:
      return isValidPeer({record.room, record.id, record.user});
    case ChannelRecordKind::Left:
      return isValidRoom(record.room) && isValidPeerId(record.id);
    case ChannelRecordKind::Message:
      return isValidRoom(record.room) && isValidPeerId(record.id) &&
             (!record.to || isValidPeerId(*record.to));
    case ChannelRecordKind::Snapshot:
      return record.serial <= kMaxSnapshotSerial && record.index < record.count &&
             record.count <= kMaxSnapshotChunks && record.peers.size() <= kSnapshotChunkPeers &&
             std::all_of(record.peers.begin(), record.peers.end(), isValidPeer);
  }
  return false;
}

std::string encodeEnvelope(std::string_view instanceId, std::string_view room,
                           std::string_view payload) {
  std::string out;
  out.reserve(kHeader.size() + instanceId.size() + 4 + room.size() + payload.size());
  out.append(kHeader).append(instanceId).append(1, ' ');
  appendRoom(out, room);
  out.append(payload);
  return out;
}

Expected<Envelope, EnvelopeRejection> decodeEnvelope(std::string_view text) {
  FieldReader in(text);
  Envelope envelope;
  envelope.instanceId = in.header(kHeader);
  envelope.room = in.room();
  envelope.payload = in.rest();
  if (auto fault = in.fault()) return *fault;
  return envelope;
}

std::string encodeChannelRecord(const ChannelRecord& record) {
  std::string out;
  out.reserve(kRecordHeader.size() + kInstanceIdLength + 48 + record.room.size() +
              record.payload.size() + record.peers.size() * (kRecordPeerIdLength + 12));
  out.append(kRecordHeader).append(record.instanceId).append(1, ' ');
  out.append(kindName(record.kind));
  switch (record.kind) {
    case ChannelRecordKind::Hello:
    case ChannelRecordKind::Heartbeat:
    case ChannelRecordKind::Bye:
      break;
    case ChannelRecordKind::Joined:
      appendPeer(out, {record.room, record.id, record.user});
      break;
    case ChannelRecordKind::Left:
      out.append(1, ' ');
      appendRoom(out, record.room);
      out.append(1, ' ').append(record.id);
      break;
    case ChannelRecordKind::Message:
      out.append(1, ' ');
      appendRoom(out, record.room);
      out.append(1, ' ').append(record.id).append(1, ' ');
      out.append(record.to ? *record.to : "-").append(1, ' ').append(record.payload);
      break;
    case ChannelRecordKind::Snapshot:
      out.append(1, ' ').append(std::to_string(record.serial)).append(1, ' ');
      out.append(std::to_string(record.index)).append(1, '/').append(std::to_string(record.count));
      for (const ChannelPeer& peer : record.peers) appendPeer(out, peer);
      break;
  }
  return out;
}

std::vector<std::string> encodeSnapshot(std::string_view instanceId, std::uint64_t serial,
                                        std::span<const ChannelPeer> peers) {
  std::size_t count =
      std::max<std::size_t>(1, (peers.size() + kSnapshotChunkPeers - 1) / kSnapshotChunkPeers);
  std::vector<std::string> chunks;
  chunks.reserve(count);
  ChannelRecord chunk;
  chunk.kind = ChannelRecordKind::Snapshot;
  chunk.instanceId = instanceId;
  chunk.serial = serial;
  chunk.count = count;
  for (std::size_t index = 0; index < count; ++index) {
    std::size_t from = index * kSnapshotChunkPeers;
    std::size_t size = std::min(kSnapshotChunkPeers, peers.size() - from);
    chunk.index = index;
    chunk.peers.assign(peers.begin() + static_cast<std::ptrdiff_t>(from),
                       peers.begin() + static_cast<std::ptrdiff_t>(from + size));
    chunks.push_back(encodeChannelRecord(chunk));
  }
  return chunks;
}

Expected<ChannelRecord, EnvelopeRejection> decodeChannelRecord(std::string_view text) {
  FieldReader in(text);
  ChannelRecord record;
  record.instanceId = in.header(kRecordHeader);
  std::string_view kind = in.word();
  const auto* named = std::find_if(std::begin(kKinds), std::end(kKinds),
                                   [kind](ChannelRecordKind k) { return kindName(k) == kind; });
  if (named == std::end(kKinds)) in.fail(EnvelopeRejection::BadKind);
  if (auto fault = in.fault()) return *fault;
  record.kind = *named;

  switch (record.kind) {
    case ChannelRecordKind::Hello:
    case ChannelRecordKind::Heartbeat:
    case ChannelRecordKind::Bye:
      break;
    case ChannelRecordKind::Joined: {
      ChannelPeer peer;
      readPeer(in, peer);
      record.room = peer.room;
      record.id = peer.id;
      record.user = peer.user;
      break;
    }
    case ChannelRecordKind::Left:
      in.separator(' ', EnvelopeRejection::BadLayout);
      record.room = in.room();
      in.separator(' ', EnvelopeRejection::BadLayout);
      record.id = in.peerId();
      break;
    case ChannelRecordKind::Message:
      in.separator(' ', EnvelopeRejection::BadLayout);
      record.room = in.room();
      in.separator(' ', EnvelopeRejection::BadLayout);
      record.id = in.peerId();
      in.separator(' ', EnvelopeRejection::BadLayout);
      record.to = in.target();
      in.separator(' ', EnvelopeRejection::BadLayout);
      record.payload = in.rest();
      break;
    case ChannelRecordKind::Snapshot: {
      in.separator(' ', EnvelopeRejection::BadLayout);
      record.serial = in.number(kMaxSnapshotSerial, EnvelopeRejection::BadSnapshot,
                                EnvelopeRejection::BadSnapshot);
      in.separator(' ', EnvelopeRejection::BadLayout);
      record.index = in.number(kMaxSnapshotChunks - 1, EnvelopeRejection::BadSnapshot,
                               EnvelopeRejection::BadSnapshot);
      in.separator('/', EnvelopeRejection::BadLayout);
      record.count = in.number(kMaxSnapshotChunks, EnvelopeRejection::BadSnapshot,
                               EnvelopeRejection::BadSnapshot);
      if (!in.fault() && record.index >= record.count) in.fail(EnvelopeRejection::BadSnapshot);
      while (!in.fault() && !in.atEnd()) {
        if (record.peers.size() == kSnapshotChunkPeers) {
          in.fail(EnvelopeRejection::BadSnapshot);
          break;
        }
        readPeer(in, record.peers.emplace_back());
      }
      break;
    }
  }
  in.end();
  if (auto fault = in.fault()) return *fault;
  return record;
}

bool hasVersion(std::string_view text, std::string_view version) {
  return text.size() > version.size() && text.substr(0, version.size()) == version &&
         text[version.size()] == ' ';
}

std::string_view rejectionText(EnvelopeRejection rejection) {
  switch (rejection) {
    case EnvelopeRejection::NotEnvelope:
      return "not an envelope";
    case EnvelopeRejection::WrongVersion:
      return "another version";
    case EnvelopeRejection::BadInstanceId:
      return "a bad instance id";
    case EnvelopeRejection::BadRoomLength:
      return "a bad room length";
    case EnvelopeRejection::RoomTooLong:
      return "a room over 64 bytes";
    case EnvelopeRejection::RoomNotUtf8:
      return "a room that is not UTF-8";
    case EnvelopeRejection::Truncated:
      return "truncated";
    case EnvelopeRejection::BadKind:
      return "an unknown record";
    case EnvelopeRejection::BadLayout:
      return "a bad layout";
    case EnvelopeRejection::BadPeerId:
      return "a bad peer id";
    case EnvelopeRejection::BadUser:
      return "a bad user";
    case EnvelopeRejection::BadSnapshot:
      return "a bad snapshot chunk";
  }
  return "unknown";
}

}  // namespace halvetra
