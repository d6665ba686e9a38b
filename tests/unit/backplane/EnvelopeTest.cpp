/*
 * Checks the text that relays exchange, in both of its versions: halvetra/1, an envelope of room
 * and payload, and halvetra/2, a record about peers with ids. Most tests go through a table: valid
 * values are encoded, compared with the exact text and decoded back, and broken texts must give
 * the exact reason for refusal. Others cut a text at every length, or split a snapshot into chunks
 * and join it again. Records hold views, not copies, so the strings they are built from have to
 * outlive them.
 */
#include <gtest/gtest.h>

#include <set>

#include "backplane/Envelope.h"
#include "backplane/InstanceId.h"

namespace halvetra {
namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";
// Everything before the room length, with the closing space, so a case only adds what it is about.
const std::string kHeader = "halvetra/1 " + kId + " ";

TEST(Envelope, EncodesTheLayoutAndDecodesItBack) {
  struct Case {
    const char* room;
    const char* payload;
    std::string encoded;
  };
  // The length counts bytes, not characters: the room with the two-byte letter has four characters
  // and is written as 5. It also decides where the room ends, so in "3:a:b3:xyz" the room is "a:b"
  // and the rest is payload, colons or not. The last room has 64 bytes, the most allowed.
  const Case cases[] = {
      {"", R"({"type":"offer"})", kHeader + R"(0:{"type":"offer"})"},
      {"lobby", R"({"type":"bye"})", kHeader + R"(5:lobby{"type":"bye"})"},
      // A payload that looks like more header is still only payload.
      {"a:b", "3:xyz", kHeader + "3:a:b3:xyz"},
      {"caf\xC3\xA9", "", kHeader + "5:caf\xC3\xA9"},
      {"0123456789012345678901234567890123456789012345678901234567890123", "x",
       kHeader + "64:0123456789012345678901234567890123456789012345678901234567890123x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    std::string text = encodeEnvelope(kId, c.room, c.payload);
    EXPECT_EQ(text, c.encoded);
    auto decoded = decodeEnvelope(text);
    ASSERT_TRUE(decoded.ok());
    const Envelope& envelope = decoded.value();
    EXPECT_EQ(envelope.instanceId, kId);
    EXPECT_EQ(envelope.room, c.room);
    EXPECT_EQ(envelope.payload, c.payload);
  }
}

TEST(Envelope, RefusesWhatIsNotOneOfItsOwn) {
  struct Case {
    const char* name;
    std::string text;
    EnvelopeRejection rejection;
  };
  // Still valid hex of the right length, so only the case of the letters can be the reason for
  // refusal.
  const std::string upperId = "0123456789ABCDEF0123456789abcdef";
  // Each text breaks one rule, and the reason has to be that rule's. The thousand nines must be
  // refused as too long, not wrap round to some small number. In the last two, C3 lacks its
  // continuation byte, and ED A0 80 would be the surrogate U+D800, which UTF-8 forbids.
  const Case cases[] = {
      {"another program's text", R"({"type":"offer"})", EnvelopeRejection::NotEnvelope},
      {"another family", "halvetrb/1 " + kId + " 0:x", EnvelopeRejection::NotEnvelope},
      {"next version", "halvetra/2 " + kId + " 0:x", EnvelopeRejection::WrongVersion},
      {"longer version", "halvetra/10 " + kId + " 0:x", EnvelopeRejection::WrongVersion},
      {"upper-case id", "halvetra/1 " + upperId + " 0:x", EnvelopeRejection::BadInstanceId},
      {"short id", "halvetra/1 0123 0:x", EnvelopeRejection::BadInstanceId},
      {"long id", "halvetra/1 " + kId + "0 0:x", EnvelopeRejection::BadInstanceId},
      {"no length", kHeader + ":x", EnvelopeRejection::BadRoomLength},
      {"leading zero", kHeader + "05:lobbyx", EnvelopeRejection::BadRoomLength},
      {"signed length", kHeader + "+5:lobbyx", EnvelopeRejection::BadRoomLength},
      {"no colon", kHeader + "5;lobbyx", EnvelopeRejection::BadRoomLength},
      {"room of 65", kHeader + "65:" + std::string(65, 'r'), EnvelopeRejection::RoomTooLong},
      {"endless digits", kHeader + std::string(1000, '9'), EnvelopeRejection::RoomTooLong},
      {"room cut short", kHeader + "5:lob", EnvelopeRejection::Truncated},
      {"room not UTF-8", kHeader + "2:\xC3\x28x", EnvelopeRejection::RoomNotUtf8},
      {"room a surrogate", kHeader + "3:\xED\xA0\x80x", EnvelopeRejection::RoomNotUtf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeEnvelope(c.text);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error(), c.rejection);
  }
}

TEST(Envelope, EveryCutBeforeThePayloadIsTruncated) {
  std::string text = encodeEnvelope(kId, "lobby", R"({"type":"offer"})");
  // The header and the room hold no brace, so the first one starts the payload. Here that is at
  // byte 51: 44 for the header, 2 for "5:" and 5 for "lobby".
  std::size_t payloadStart = text.find('{');
  for (std::size_t size = 0; size < payloadStart; ++size) {
    SCOPED_TRACE(size);
    auto decoded = decodeEnvelope(std::string_view(text).substr(0, size));
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error(), EnvelopeRejection::Truncated);
  }
  // From there on, each cut is the same envelope with less payload.
  for (std::size_t size = payloadStart; size <= text.size(); ++size) {
    auto decoded = decodeEnvelope(std::string_view(text).substr(0, size));
    ASSERT_TRUE(decoded.ok());
    // At the first size the payload is empty, and that is still a valid envelope. The payload has
    // no length of its own, so a cut inside it cannot be noticed.
    EXPECT_EQ(decoded.value().payload.size(), size - payloadStart);
  }
}

TEST(Envelope, RoomsAreShortUtf8) {
  EXPECT_TRUE(isValidRoom(""));
  // 64 bytes is the last length allowed, 65 the first refused.
  EXPECT_TRUE(isValidRoom(std::string(64, 'r')));
  EXPECT_FALSE(isValidRoom(std::string(65, 'r')));
  EXPECT_FALSE(isValidRoom("\xFF"));
}

// Records of peer ids, halvetra/2.

const std::string kRecordHeader = "halvetra/2 " + kId + " ";
// Has letters of both cases, digits, "-" and "_", so each sort of character an id may contain is
// tried.
const std::string kPeer = "AbCdEfGhIjKl-_01";
const std::string kOther = "zzzzzzzzzzzzzzz9";

// Sets only what every kind of record has. The other fields keep their defaults, which for a
// snapshot mean chunk 0 of 1 without peers.
ChannelRecord recordOf(ChannelRecordKind kind) {
  ChannelRecord record;
  record.kind = kind;
  record.instanceId = kId;
  return record;
}

// The record only views the room and the id, so never pass a temporary string that ends before the
// record is used.
ChannelRecord peerRecord(ChannelRecordKind kind, std::string_view room, std::string_view id) {
  ChannelRecord record = recordOf(kind);
  record.room = room;
  record.id = id;
  return record;
}

// Compares field by field, so that a failure shows which one differs.
void expectSameRecord(const ChannelRecord& got, const ChannelRecord& want) {
  EXPECT_EQ(got.kind, want.kind);
  EXPECT_EQ(got.instanceId, want.instanceId);
  EXPECT_EQ(got.room, want.room);
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.user, want.user);
  EXPECT_EQ(got.to, want.to);
  EXPECT_EQ(got.payload, want.payload);
  EXPECT_EQ(got.serial, want.serial);
  EXPECT_EQ(got.index, want.index);
  EXPECT_EQ(got.count, want.count);
  EXPECT_EQ(got.peers, want.peers);
}

TEST(ChannelRecord, EncodesTheLayoutAndDecodesItBack) {
  const std::string room64(64, 'r');
  const std::string user256(256, 'u');
  ChannelRecord joinedWithUser = peerRecord(ChannelRecordKind::Joined, "lobby", kPeer);
  // The space and the colon inside the name must survive: the length before it, 8, says where it
  // ends.
  joinedWithUser.user = "ali ce:1";
  ChannelRecord joinedEmptyUser = peerRecord(ChannelRecordKind::Joined, room64, kPeer);
  // An empty user is not the same as none: it is written "0:", while no user is written "-".
  joinedEmptyUser.user = "";
  ChannelRecord joinedLongUser = peerRecord(ChannelRecordKind::Joined, "", kPeer);
  joinedLongUser.user = user256;
  ChannelRecord broadcast = peerRecord(ChannelRecordKind::Message, "", kPeer);
  broadcast.payload = R"({"from":"x","type":"offer"})";
  // Records view their parts: these outlive them.
  const std::string dashedId = "-" + kPeer.substr(1);
  // Starts like the mark for "no addressee", as does the id above. The decoder must go by position
  // and length, not by the first dash it meets.
  const std::string lookalike = "- " + kOther + " looks like more";
  ChannelRecord directed = peerRecord(ChannelRecordKind::Message, "caf\xC3\xA9", dashedId);
  directed.to = kOther;
  directed.payload = lookalike;
  ChannelRecord snapshot = recordOf(ChannelRecordKind::Snapshot);
  // The largest serial, nineteen nines, as the expected text below spells out.
  snapshot.serial = kMaxSnapshotSerial;
  // The index counts from 0, so this is the second of three chunks.
  snapshot.index = 1;
  snapshot.count = 3;
  snapshot.peers = {{"a b", kPeer, std::nullopt}, {"", kOther, "sub"}};
  ChannelRecord empty = recordOf(ChannelRecordKind::Snapshot);
  // An empty snapshot is still one record, 0/1, so that a relay without peers can say so.
  empty.serial = 0;

  struct Case {
    const char* name;
    ChannelRecord record;
    std::string encoded;
  };
  const Case cases[] = {
      {"hello", recordOf(ChannelRecordKind::Hello), kRecordHeader + "hello"},
      {"heartbeat", recordOf(ChannelRecordKind::Heartbeat), kRecordHeader + "heartbeat"},
      {"bye", recordOf(ChannelRecordKind::Bye), kRecordHeader + "bye"},
      {"joined", peerRecord(ChannelRecordKind::Joined, "", kPeer),
       kRecordHeader + "joined 0: " + kPeer + " -"},
      {"joined with a user", joinedWithUser,
       kRecordHeader + "joined 5:lobby " + kPeer + " 8:ali ce:1"},
      {"an empty user", joinedEmptyUser,
       kRecordHeader + "joined 64:" + room64 + " " + kPeer + " 0:"},
      {"the longest user", joinedLongUser,
       kRecordHeader + "joined 0: " + kPeer + " 256:" + user256},
      {"left", peerRecord(ChannelRecordKind::Left, "lobby", kPeer),
       kRecordHeader + "left 5:lobby " + kPeer},
      {"message to all", broadcast,
       kRecordHeader + "message 0: " + kPeer + R"( - {"from":"x","type":"offer"})"},
      {"message to one", directed,
       kRecordHeader + "message 5:caf\xC3\xA9 -" + kPeer.substr(1) + " " + kOther + " - " + kOther +
           " looks like more"},
      {"snapshot", snapshot,
       kRecordHeader + "snapshot 9999999999999999999 1/3 3:a b " + kPeer + " - 0: " + kOther +
           " 3:sub"},
      {"empty snapshot", empty, kRecordHeader + "snapshot 0 0/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = encodeChannelRecord(c.record);
    EXPECT_EQ(text, c.encoded);
    auto decoded = decodeChannelRecord(text);
    ASSERT_TRUE(decoded.ok()) << rejectionText(decoded.error());
    expectSameRecord(decoded.value(), c.record);
  }
}

TEST(ChannelRecord, RefusesAllButTheCanonicalForm) {
  struct Case {
    const char* name;
    std::string text;
    EnvelopeRejection rejection;
  };
  const std::string joined = kRecordHeader + "joined 5:lobby ";
  // Where a text breaks decides the reason. An id is the next sixteen bytes: one too short takes
  // in the space and is a bad id, while one too long leaves a byte where the space belongs, which
  // is a bad layout. In "message without to" the payload is itself sixteen bytes long, so only its
  // characters give it away. The serial of 20 digits is one above the largest allowed, though it
  // would still fit in 64 bits.
  const Case cases[] = {
      {"a message of the other version", kHeader + "0:{}", EnvelopeRejection::WrongVersion},
      {"unknown kind", kRecordHeader + "welcome", EnvelopeRejection::BadKind},
      {"upper-case kind", kRecordHeader + "HELLO", EnvelopeRejection::BadKind},
      {"no kind", kRecordHeader, EnvelopeRejection::BadKind},
      {"bytes after hello", kRecordHeader + "hello ", EnvelopeRejection::BadLayout},
      {"two spaces", kRecordHeader + "left  5:lobby " + kPeer, EnvelopeRejection::BadRoomLength},
      {"short id", joined + kPeer.substr(1) + " -", EnvelopeRejection::BadPeerId},
      {"id of another alphabet", joined + "AbCdEfGhIjKl+/01 -", EnvelopeRejection::BadPeerId},
      {"long id", joined + kPeer + "x -", EnvelopeRejection::BadLayout},
      {"no user", joined + kPeer, EnvelopeRejection::Truncated},
      {"user too long", joined + kPeer + " 257:" + std::string(257, 'u'),
       EnvelopeRejection::BadUser},
      {"user cut short", joined + kPeer + " 5:abc", EnvelopeRejection::Truncated},
      {"user not UTF-8", joined + kPeer + " 1:\xFF", EnvelopeRejection::BadUser},
      {"user with a leading zero", joined + kPeer + " 03:abc", EnvelopeRejection::BadUser},
      {"dash and more", joined + kPeer + " -x", EnvelopeRejection::BadUser},
      {"bytes after left", kRecordHeader + "left 5:lobby " + kPeer + " -",
       EnvelopeRejection::BadLayout},
      {"room over 64", kRecordHeader + "left 65:" + std::string(65, 'r') + " " + kPeer,
       EnvelopeRejection::RoomTooLong},
      {"message without to", kRecordHeader + "message 0: " + kPeer + R"( {"type":"offer"})",
       EnvelopeRejection::BadPeerId},
      {"message without payload", kRecordHeader + "message 0: " + kPeer + " -",
       EnvelopeRejection::Truncated},
      {"index past count", kRecordHeader + "snapshot 1 1/1", EnvelopeRejection::BadSnapshot},
      {"no chunks", kRecordHeader + "snapshot 1 0/0", EnvelopeRejection::BadSnapshot},
      {"too many chunks", kRecordHeader + "snapshot 1 0/1025", EnvelopeRejection::BadSnapshot},
      {"serial of 20 digits", kRecordHeader + "snapshot 10000000000000000000 0/1",
       EnvelopeRejection::BadSnapshot},
      {"serial with a leading zero", kRecordHeader + "snapshot 01 0/1",
       EnvelopeRejection::BadSnapshot},
      {"peer cut short", kRecordHeader + "snapshot 1 0/1 0: " + kPeer,
       EnvelopeRejection::Truncated},
      {"space at the end", kRecordHeader + "snapshot 1 0/1 ", EnvelopeRejection::Truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeChannelRecord(c.text);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error(), c.rejection) << rejectionText(decoded.error());
  }
  // Chunks hold kSnapshotChunkPeers at most.
  std::string full = kRecordHeader + "snapshot 1 0/1";
  // The loop runs up to and including the limit, so the chunk has one peer too many.
  for (std::size_t i = 0; i <= kSnapshotChunkPeers; ++i) full += " 0: " + kPeer + " -";
  auto decoded = decodeChannelRecord(full);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error(), EnvelopeRejection::BadSnapshot);
}

TEST(ChannelRecord, EveryCutOfARecordIsRefused) {
  ChannelRecord joined = peerRecord(ChannelRecordKind::Joined, "lobby", kPeer);
  joined.user = "alice";
  ChannelRecord snapshot = recordOf(ChannelRecordKind::Snapshot);
  snapshot.serial = 12;
  snapshot.peers = {{"lobby", kPeer, "alice"}};
  for (const ChannelRecord& record : {joined, peerRecord(ChannelRecordKind::Left, "lobby", kPeer),
                                      snapshot, recordOf(ChannelRecordKind::Heartbeat)}) {
    std::string text = encodeChannelRecord(record);
    SCOPED_TRACE(text);
    // The full size is left out, being the valid record itself. The one cut passed over is at the
    // space before "5:lobby": what remains, "snapshot 12 0/1", is a complete chunk without peers.
    for (std::size_t size = 0; size < text.size(); ++size) {
      // Cut before a peer, a chunk is a shorter chunk.
      if (record.kind == ChannelRecordKind::Snapshot && size == text.find(" 5:")) continue;
      EXPECT_FALSE(decodeChannelRecord(std::string_view(text).substr(0, size)).ok()) << size;
    }
  }
}

TEST(ChannelRecord, ASnapshotIsCutIntoWholeChunksOfOneSerial) {
  // No peers, one, exactly one full chunk, and two full chunks with one peer left over.
  for (std::size_t peers :
       {std::size_t{0}, std::size_t{1}, kSnapshotChunkPeers, 2 * kSnapshotChunkPeers + 1}) {
    SCOPED_TRACE(peers);
    // Owns the text that the peers below view. It is filled completely first, because a growing
    // vector moves its strings and could leave views dangling.
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < peers; ++i) {
      std::string n = std::to_string(i);
      // The number is padded in front to the full id length: 12 becomes fourteen "p" and then
      // "12".
      ids.push_back(std::string(kRecordPeerIdLength - n.size(), 'p') + n);
    }
    std::vector<ChannelPeer> list;
    for (std::size_t i = 0; i < peers; ++i) {
      // Odd numbers go to "lobby", multiples of 3 have a user. So 3 has both, 4 has neither, and
      // the mixture shows up any peer that changes place.
      list.push_back({i % 2 ? "lobby" : "", ids[i],
                      i % 3 ? std::nullopt : std::optional<std::string_view>("u")});
    }
    std::vector<std::string> chunks = encodeSnapshot(kId, 7, list);
    // Division rounded up: 2n + 1 peers at n to a chunk give 3n / n = 3. No peers would give 0,
    // but an empty snapshot still takes one chunk.
    std::size_t count = peers == 0 ? 1 : (peers + kSnapshotChunkPeers - 1) / kSnapshotChunkPeers;
    ASSERT_EQ(chunks.size(), count);
    std::vector<ChannelPeer> back;
    for (std::size_t index = 0; index < chunks.size(); ++index) {
      auto decoded = decodeChannelRecord(chunks[index]);
      ASSERT_TRUE(decoded.ok());
      const ChannelRecord& chunk = decoded.value();
      EXPECT_EQ(chunk.serial, 7u);
      EXPECT_EQ(chunk.index, index);
      // Each chunk carries the same serial and the total, so a receiver can tell which chunks
      // belong together and when it has them all.
      EXPECT_EQ(chunk.count, count);
      EXPECT_LE(chunk.peers.size(), kSnapshotChunkPeers);
      back.insert(back.end(), chunk.peers.begin(), chunk.peers.end());
    }
    // Joined in index order, the chunks must give the same peers in the same order, none lost or
    // repeated at a boundary.
    EXPECT_EQ(back, list);
  }
}

TEST(ChannelRecord, OnlyWhatDecodesIsValidToSend) {
  const std::string room65(65, 'r');
  const std::string user257(257, 'u');
  const std::string shortId = kPeer.substr(1);
  ChannelRecord joined = peerRecord(ChannelRecordKind::Joined, "lobby", kPeer);
  joined.user = "alice";
  ChannelRecord longUser = joined;
  longUser.user = user257;
  ChannelRecord badTarget = peerRecord(ChannelRecordKind::Message, "", kPeer);
  badTarget.to = "short";
  ChannelRecord badChunk = recordOf(ChannelRecordKind::Snapshot);
  badChunk.peers = {{"", "not an id", std::nullopt}};
  ChannelRecord pastCount = recordOf(ChannelRecordKind::Snapshot);
  pastCount.index = 1;
  EXPECT_TRUE(isValidRecord(joined));
  EXPECT_TRUE(isValidRecord(recordOf(ChannelRecordKind::Bye)));
  for (const ChannelRecord& record : {longUser, badTarget, badChunk, pastCount,
                                      peerRecord(ChannelRecordKind::Left, room65, kPeer),
                                      peerRecord(ChannelRecordKind::Joined, "\xFF", kPeer),
                                      peerRecord(ChannelRecordKind::Left, "", shortId)}) {
    // Encoding does not check the record: it writes text for a bad one too, and the decoder then
    // refuses it. A sender therefore has to ask isValidRecord first, and the two checks must
    // agree.
    EXPECT_FALSE(isValidRecord(record)) << encodeChannelRecord(record);
    EXPECT_FALSE(decodeChannelRecord(encodeChannelRecord(record)).ok());
  }
}

TEST(ChannelRecord, EachVersionTellsTheOtherFromJunk) {
  EXPECT_TRUE(hasVersion(encodeEnvelope(kId, "", "{}"), kEnvelopeVersion));
  EXPECT_FALSE(hasVersion(encodeEnvelope(kId, "", "{}"), kRecordVersion));
  EXPECT_TRUE(hasVersion(kRecordHeader + "hello", kRecordVersion));
  // The version must match up to the space that follows it, so neither "halvetra/20" nor a bare
  // "halvetra/2" passes.
  EXPECT_FALSE(hasVersion("halvetra/20 x", kRecordVersion));
  EXPECT_FALSE(hasVersion("halvetra/2", kRecordVersion));
}

TEST(InstanceId, IsLowercaseHexAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = randomInstanceId();
    ASSERT_EQ(id.size(), kInstanceIdLength);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // The id decodes as an envelope's.
    EXPECT_TRUE(decodeEnvelope(encodeEnvelope(id, "", "x")).ok());
    seen.insert(id);
  }
  // A set drops duplicates, so any id that came twice would leave fewer than 100.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace halvetra
