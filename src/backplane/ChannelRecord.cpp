/*
 * Turns the records that relays with peer ids exchange into one line of text and back, and checks
 * their fields. A record is the header, the sender's instance id, the kind's name and then fields
 * that depend on the kind, parted by single spaces. The encoder and the decoder spell out the same
 * layout separately, so a change to one needs the same change in the other. Encoding checks
 * nothing: callers validate first, with isValidRecord or isValidPeer. Decoding reads through one
 * FieldReader, which holds the fault that turns the text down.
 */
#include "backplane/Envelope.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "backplane/FieldReader.h"
#include "text/Ascii.h"
#include "text/Utf8.h"

namespace halvetra {

namespace {

// The closing space is part of the header: it parts the version from the instance id.
constexpr std::string_view kRecordHeader = "halvetra/2 ";

// Leaves out the space, so an id can stand between separators without a length before it.
bool isPeerIdCharacter(char c) { return isAsciiAlphanumeric(c) || c == '_' || c == '-'; }

// These names are what goes over the channel, and the decoder compares against them too. Renaming
// one makes relays that still use the old name reject the record as BadKind.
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

// The decoder finds a kind by searching this table. A new kind has to be added here as well as to
// kindName, or it would be encoded but never recognised.
constexpr ChannelRecordKind kKinds[] = {ChannelRecordKind::Hello,   ChannelRecordKind::Heartbeat,
                                        ChannelRecordKind::Bye,     ChannelRecordKind::Joined,
                                        ChannelRecordKind::Left,    ChannelRecordKind::Message,
                                        ChannelRecordKind::Snapshot};

// A lone - means no user, which is not the same as an empty one, written 0: with nothing after it.
// The user alice becomes 5:alice. The length counts bytes, so a user may itself contain spaces or
// colons.
void appendUser(std::string& out, std::optional<std::string_view> user) {
  if (!user) {
    out.append(1, '-');
    return;
  }
  out.append(std::to_string(user->size())).append(1, ':').append(*user);
}

// Begins with its own space, so peers can be appended one after another behind any field.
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

// The length is exact, not a limit: a shorter id fails as a longer one does.
bool isValidPeerId(std::string_view id) {
  return id.size() == kRecordPeerIdLength && std::all_of(id.begin(), id.end(), isPeerIdCharacter);
}

// The limit is in bytes, not characters, and an empty user passes.
bool isValidUser(std::string_view user) {
  return user.size() <= kMaxRecordUserBytes && isValidUtf8(user);
}

// A peer without a user is valid; a user that is given must pass its own check.
bool isValidPeer(const ChannelPeer& peer) {
  return isValidRoom(peer.room) && isValidPeerId(peer.id) &&
         (!peer.user || isValidUser(*peer.user));
}

// Looks only at the fields the kind uses. The instance id is not among them, since publishRecord
// fills it in after this check, and a message's payload may hold anything.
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
      // index < count also rules out a count of 0, as no index is below it.
      return record.serial <= kMaxSnapshotSerial && record.index < record.count &&
             record.count <= kMaxSnapshotChunks && record.peers.size() <= kSnapshotChunkPeers &&
             std::all_of(record.peers.begin(), record.peers.end(), isValidPeer);
  }
  return false;
}

// Expects a record that is already valid; a bad field would be written as it is, for the receiver
// to reject.
std::string encodeChannelRecord(const ChannelRecord& record) {
  std::string out;
  // Only an estimate to save reallocations: peers' rooms and users are not measured, and the
  // string grows if they need more.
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
      // The payload goes last and without a length, so it may contain spaces: the decoder takes
      // all that remains. A - in place of the recipient means the message names none.
      out.append(record.to ? *record.to : "-").append(1, ' ').append(record.payload);
      break;
    case ChannelRecordKind::Snapshot:
      // Serial 7 and the first of three chunks give 7 0/3; the index counts from 0.
      out.append(1, ' ').append(std::to_string(record.serial)).append(1, ' ');
      out.append(std::to_string(record.index)).append(1, '/').append(std::to_string(record.count));
      for (const ChannelPeer& peer : record.peers) appendPeer(out, peer);
      break;
  }
  return out;
}

std::vector<std::string> encodeSnapshot(std::string_view instanceId, std::uint64_t serial,
                                        std::span<const ChannelPeer> peers) {
  // Rounds up, so one peer more than a full chunk makes a second chunk holding just that peer.
  // With no peers there is still one chunk, 0/1, so the snapshot is sent even when it is empty.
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
    // from never passes peers.size(), because count was rounded up from it, so this unsigned
    // subtraction cannot wrap. The last chunk gets what remains.
    std::size_t size = std::min(kSnapshotChunkPeers, peers.size() - from);
    chunk.index = index;
    chunk.peers.assign(peers.begin() + static_cast<std::ptrdiff_t>(from),
                       peers.begin() + static_cast<std::ptrdiff_t>(from + size));
    chunks.push_back(encodeChannelRecord(chunk));
  }
  return chunks;
}

// Fields are read one after another without a check after each. The fault is looked at where going
// on depends on it, and once more at the end, so a partly filled record is never returned.
Expected<ChannelRecord, EnvelopeRejection> decodeChannelRecord(std::string_view text) {
  FieldReader in(text);
  ChannelRecord record;
  record.instanceId = in.header(kRecordHeader);
  std::string_view kind = in.word();
  const auto* named = std::find_if(std::begin(kKinds), std::end(kKinds),
                                   [kind](ChannelRecordKind k) { return kindName(k) == kind; });
  if (named == std::end(kKinds)) in.fail(EnvelopeRejection::BadKind);
  // Must stay ahead of the next line: for an unknown kind, named points past the table and may not
  // be dereferenced.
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
      // The largest index is one below the largest count, as indexes start at 0.
      record.index = in.number(kMaxSnapshotChunks - 1, EnvelopeRejection::BadSnapshot,
                               EnvelopeRejection::BadSnapshot);
      in.separator('/', EnvelopeRejection::BadLayout);
      record.count = in.number(kMaxSnapshotChunks, EnvelopeRejection::BadSnapshot,
                               EnvelopeRejection::BadSnapshot);
      // Accepts 1/2 but not 2/2, nor 0/0. It is skipped after an earlier fault, when the numbers
      // mean nothing.
      if (!in.fault() && record.index >= record.count) in.fail(EnvelopeRejection::BadSnapshot);
      while (!in.fault() && !in.atEnd()) {
        // Tested before a peer is added, so a long text cannot make the list grow past one chunk's
        // worth.
        if (record.peers.size() == kSnapshotChunkPeers) {
          in.fail(EnvelopeRejection::BadSnapshot);
          break;
        }
        readPeer(in, record.peers.emplace_back());
      }
      break;
    }
  }
  // Runs for every kind before the last look at the fault, so what it finds still turns the record
  // down.
  in.end();
  if (auto fault = in.fault()) return *fault;
  return record;
}

}  // namespace halvetra
