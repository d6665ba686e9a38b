/*
 * Feeds hand-made channel records to RemoteRelays and checks what it tells presence, what it
 * answers and how many relays and peers it counts. Directory ties the parts together: records go
 * in through receive, calls to presence come out as text lines in Told, and log lines land in a
 * captured sink. No Redis is needed, and time is passed in as an argument, so silence is tested
 * without waiting. State builds up within a test, so the order of the records matters, and take()
 * clears the lines of the setup before the step under test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "backplane/Envelope.h"
#include "backplane/RemoteRelays.h"
#include "log/CapturedSink.h"

namespace halvetra {
namespace {

using namespace std::chrono_literals;
using Clock = RemoteRelays::Clock;
using Answer = RemoteRelays::Answer;

// The two ids differ in their first letter because Told prints only that letter of an instance.
const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// A peer id made of n.
std::string peerId(std::size_t n) {
  // The digits stand at the end after padding with a letter, so different numbers give different
  // ids of the one length. A number with more digits than that length would make the unsigned
  // difference wrap around.
  std::string digits = std::to_string(n);
  return std::string(kRecordPeerIdLength - digits.size(), 'p') + digits;
}
const std::string kP1 = peerId(1);
const std::string kP2 = peerId(2);
const std::string kP3 = peerId(3);

// What presence was told, one line per call.
struct Told {
  // The callbacks hold a pointer to this object, so it must stay in place and outlive whoever uses
  // the presence. They are given by position, in the order of RemotePresence's members.
  RemotePresence presence() {
    return {
        [this](std::string_view instance, const ChannelPeer& peer) {
          lines.push_back("joined " + std::string(instance.substr(0, 1)) + " " +
                          std::string(peer.room) + " " + std::string(peer.id) +
                          (peer.user ? " " + std::string(*peer.user) : ""));
        },
        [this](std::string_view instance, std::string_view room, std::string_view id) {
          lines.push_back("left " + std::string(instance.substr(0, 1)) + " " + std::string(room) +
                          " " + std::string(id));
        },
        [this](std::string_view instance) {
          lines.push_back("gone " + std::string(instance.substr(0, 1)));
        },
        [this](std::string_view instance, std::span<const KnownPeer> peers) {
          std::string line = "snapshot " + std::string(instance.substr(0, 1));
          // One slash for each peer, as in "snapshot a r/ID s/ID"; the flood test counts peers by
          // these slashes. A snapshot without peers is just "snapshot a".
          for (const KnownPeer& peer : peers) line += " " + peer.room + "/" + peer.id;
          lines.push_back(line);
        },
        [this](std::string_view instance, std::string_view room, std::string_view from,
               std::optional<std::string_view> to, std::string_view payload) {
          // The line names the receiver after the sender, with "-" when the message is for no one
          // peer.
          lines.push_back("message " + std::string(instance.substr(0, 1)) + " " +
                          std::string(room) + " " + std::string(from) + " " +
                          std::string(to.value_or("-")) + " " + std::string(payload));
          return true;
        },
        [] { return std::vector<KnownPeer>{}; },
    };
  }
  // Leaves the list empty, so each call returns only what was told since the one before.
  std::vector<std::string> take() { return std::exchange(lines, {}); }
  std::vector<std::string> lines;
};

ChannelRecord signal(const std::string& instance, ChannelRecordKind kind) {
  ChannelRecord record;
  record.kind = kind;
  record.instanceId = instance;
  return record;
}

ChannelRecord peerRecord(const std::string& instance, ChannelRecordKind kind, std::string_view room,
                         std::string_view id) {
  ChannelRecord record = signal(instance, kind);
  record.room = room;
  record.id = id;
  return record;
}

// The index counts from 0, so the last chunk has index count - 1. Chunks belong to one snapshot
// only if instance, serial and count all agree.
ChannelRecord chunk(const std::string& instance, std::uint64_t serial, std::size_t index,
                    std::size_t count, std::vector<ChannelPeer> peers) {
  ChannelRecord record = signal(instance, ChannelRecordKind::Snapshot);
  record.serial = serial;
  record.index = index;
  record.count = count;
  record.peers = std::move(peers);
  return record;
}

// Members are built in the order they are declared: told and log must stay above relays, whose
// constructor uses both, and they are destroyed after it.
struct Directory {
  explicit Directory(RemoteRelays::Limits limits = {})
      : relays(told.presence(), makeLogger("backplane", log.sink()), "chan", limits) {}
  // Tests that don't deal with silence leave the time at its default. Only the answer is passed
  // on; for accepted, call relays.receive directly.
  Answer receive(const ChannelRecord& record, Clock::time_point at = {}) {
    return relays.receive(record, at).answer;
  }
  std::string logText() {
    // Draining first, for up to 10 s, lets lines still on their way reach the text.
    log.sink().drain(std::chrono::seconds(10));
    return log.text();
  }
  Told told;
  testing::CapturedSink log;
  RemoteRelays relays;
};

using Lines = std::vector<std::string>;

TEST(RemoteRelays, TellsJoinsAndLeavesAsTheRecordsSayThem) {
  Directory d;
  ChannelRecord withUser = peerRecord(kA, ChannelRecordKind::Joined, "lobby", kP1);
  withUser.user = "alice";
  d.receive(withUser);
  d.receive(withUser);                                                 // known already
  d.receive(peerRecord(kA, ChannelRecordKind::Joined, "other", kP1));  // one id, one room
  d.receive(peerRecord(kB, ChannelRecordKind::Left, "lobby", kP1));    // not that relay's
  EXPECT_EQ(d.relays.peerCount(), 1u);
  d.receive(peerRecord(kA, ChannelRecordKind::Left, "lobby", kP1));
  d.receive(peerRecord(kA, ChannelRecordKind::Left, "lobby", kP1));  // gone already
  EXPECT_EQ(d.told.take(), (Lines{"joined a lobby " + kP1 + " alice", "left a lobby " + kP1}));
  EXPECT_EQ(d.relays.peerCount(), 0u);
  // Both relays still count: one has no peers left, and the other became known by a leave that
  // removed nothing.
  EXPECT_EQ(d.relays.relayCount(), 2u);
}

TEST(RemoteRelays, AnswersHelloWithASnapshotAndAsksStrangersForTheirs) {
  struct Case {
    const char* name;
    ChannelRecord record;
    Answer first;   // from a relay it did not know
    Answer second;  // the same again
  };
  // A stranger is asked for its snapshot once, so the same record again gets None, while a hello
  // is answered each time. A first chunk needs no question, as the snapshot is already coming; a
  // later chunk shows that its start was missed.
  const Case cases[] = {
      {"hello", signal(kA, ChannelRecordKind::Hello), Answer::Snapshot, Answer::Snapshot},
      {"heartbeat", signal(kA, ChannelRecordKind::Heartbeat), Answer::Hello, Answer::None},
      {"joined", peerRecord(kA, ChannelRecordKind::Joined, "", kP1), Answer::Hello, Answer::None},
      {"message", peerRecord(kA, ChannelRecordKind::Message, "", kP1), Answer::Hello, Answer::None},
      {"a snapshot's first chunk", chunk(kA, 1, 0, 2, {}), Answer::None, Answer::None},
      {"a later chunk", chunk(kA, 1, 1, 2, {}), Answer::Hello, Answer::None},
      {"bye", signal(kA, ChannelRecordKind::Bye), Answer::None, Answer::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Directory d;
    EXPECT_EQ(d.receive(c.record), c.first);
    if (c.record.kind != ChannelRecordKind::Bye) {
      EXPECT_EQ(d.receive(c.record), c.second);
    }
  }
  Directory d;
  d.receive(signal(kA, ChannelRecordKind::Bye));  // from a relay it never knew: nothing to forget
  EXPECT_EQ(d.relays.relayCount(), 0u);
  EXPECT_TRUE(d.told.take().empty());
}

TEST(RemoteRelays, ASnapshotCountsOnlyWhenAllItsChunksAreIn) {
  Directory d;
  d.receive(peerRecord(kA, ChannelRecordKind::Joined, "r", kP1));
  d.receive(peerRecord(kA, ChannelRecordKind::Joined, "r", kP2));
  d.told.take();

  d.receive(chunk(kA, 5, 0, 2, {{"r", kP2, std::nullopt}}));
  EXPECT_TRUE(d.told.take().empty());
  // The second peer was in room r in the first chunk, so its entry for room s is dropped. The
  // first peer is in neither chunk and goes without a "left" line of its own.
  d.receive(chunk(kA, 5, 1, 2, {{"s", kP3, "carol"}, {"s", kP2, std::nullopt}}));
  // Each id once, the first time it is listed.
  EXPECT_EQ(d.told.take(), (Lines{"snapshot a r/" + kP2 + " s/" + kP3}));
  EXPECT_EQ(d.relays.peerCount(), 2u);
  // What the snapshot said is what is known now.
  d.receive(peerRecord(kA, ChannelRecordKind::Left, "r", kP1));
  d.receive(peerRecord(kA, ChannelRecordKind::Left, "s", kP3));
  // Only one leave is told, since the snapshot had already dropped the first peer. The second peer
  // remains, and the broken snapshots below must not touch it.
  EXPECT_EQ(d.told.take(), (Lines{"left a s " + kP3}));
  EXPECT_EQ(d.relays.peerCount(), 1u);

  struct Broken {
    const char* name;
    std::vector<ChannelRecord> chunks;
  };
  // All these chunks are empty, so a snapshot wrongly taken as whole would show up as "snapshot a"
  // and bring the count to 0. In "a chunk twice" each index does arrive, but the repeat alone
  // spoils the snapshot.
  const Broken broken[] = {
      {"a chunk missing", {chunk(kA, 6, 0, 3, {}), chunk(kA, 6, 2, 3, {})}},
      {"another serial", {chunk(kA, 6, 0, 2, {}), chunk(kA, 7, 1, 2, {})}},
      {"another count", {chunk(kA, 6, 0, 2, {}), chunk(kA, 6, 1, 3, {}), chunk(kA, 6, 2, 3, {})}},
      {"no first chunk", {chunk(kA, 6, 1, 2, {})}},
      {"a chunk twice",
       {chunk(kA, 6, 0, 3, {}), chunk(kA, 6, 1, 3, {}), chunk(kA, 6, 1, 3, {}),
        chunk(kA, 6, 2, 3, {})}},
  };
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.name);
    for (const ChannelRecord& c : b.chunks) d.receive(c);
    EXPECT_TRUE(d.told.take().empty());
    EXPECT_EQ(d.relays.peerCount(), 1u);
  }
  // A first chunk starts over, whatever came before.
  d.receive(chunk(kA, 6, 0, 3, {}));
  // With a count of 1 this chunk is a whole snapshot. It replaces the unfinished serial 6 and,
  // being empty, removes the last peer.
  d.receive(chunk(kA, 9, 0, 1, {}));
  EXPECT_EQ(d.told.take(), (Lines{"snapshot a"}));
  EXPECT_EQ(d.relays.peerCount(), 0u);
}

TEST(RemoteRelays, ARelayIsGoneOnByeAfterItsSilenceOrWithTheLink) {
  Directory d;
  Clock::time_point start{std::chrono::hours(1)};
  d.receive(peerRecord(kA, ChannelRecordKind::Joined, "", kP1), start);
  d.receive(peerRecord(kB, ChannelRecordKind::Joined, "", kP2), start);
  // Any record is a sign of life, so this relay's silence is counted from 3 s after start.
  d.receive(signal(kB, ChannelRecordKind::Heartbeat), start + 3s);
  d.told.take();

  d.relays.expire(start + RemoteRelays::kSilenceLimit);  // not longer than the limit yet
  EXPECT_TRUE(d.told.take().empty());
  // One millisecond past the limit for the first relay, but for the second, heard 3 s later, still
  // 2999 ms short of it.
  d.relays.expire(start + RemoteRelays::kSilenceLimit + 1ms);
  EXPECT_EQ(d.told.take(), Lines{"gone a"});
  EXPECT_EQ(d.relays.peerCount(), 1u);

  d.receive(signal(kB, ChannelRecordKind::Bye), start + 4s);
  EXPECT_EQ(d.told.take(), Lines{"gone b"});
  EXPECT_EQ(d.relays.relayCount(), 0u);

  d.receive(peerRecord(kA, ChannelRecordKind::Joined, "", kP1), start + 5s);
  // Half a snapshot is enough to make a relay known, so forgetAll has to report this one as gone
  // too.
  d.receive(chunk(kB, 1, 0, 2, {{"", kP2, std::nullopt}}), start + 5s);
  d.told.take();
  d.relays.forgetAll();
  Lines gone = d.told.take();
  // Sorted because the order in which the relays are reported does not matter here.
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (Lines{"gone a", "gone b"}));
  EXPECT_EQ(d.relays.peerCount(), 0u);
  EXPECT_EQ(d.relays.relayCount(), 0u);
}

TEST(RemoteRelays, AFloodOfMadeUpRelaysAndPeersKeepsToTheLimits) {
  // The peer limit is for all relays together, not for each.
  Directory d({.relays = 3, .peers = 10});
  // Relays beyond the limit are not even kept.
  for (std::size_t n = 0; n < 1000; ++n) {
    // The number is padded to four digits, so 7 gives "0007" and all instance ids have one length.
    std::string instance =
        std::string(28, 'f') + std::string(4 - std::to_string(n).size(), '0') + std::to_string(n);
    RemoteRelays::Outcome outcome =
        d.relays.receive(peerRecord(instance, ChannelRecordKind::Joined, "", peerId(n)), {});
    // Relays 0, 1 and 2 get in with one peer each, which makes the 3 and 3 below.
    EXPECT_EQ(outcome.accepted, n < 3) << n;
  }
  EXPECT_EQ(d.relays.relayCount(), 3u);
  EXPECT_EQ(d.relays.peerCount(), 3u);
  // Peers beyond the limit, one by one and in snapshots, are not kept either.
  const std::string instance = std::string(28, 'f') + "0000";
  for (std::size_t n = 1000; n < 2000; ++n) {
    d.receive(peerRecord(instance, ChannelRecordKind::Joined, "", peerId(n)));
  }
  // Of the 1000 joins only 7 fit beside the 3 peers already there, so this relay now has 8 and the
  // other two have 1 each.
  EXPECT_EQ(d.relays.peerCount(), 10u);
  std::vector<std::string> ids;
  for (std::size_t n = 0; n < 20; ++n) ids.push_back(peerId(3000 + n));
  std::vector<ChannelPeer> listed;
  for (const std::string& id : ids) listed.push_back({"", id, std::nullopt});
  // Still coming in, a snapshot's peers count too, so many unfinished ones cost no more.
  d.receive(chunk(instance, 1, 0, 2, listed));
  d.receive(chunk(std::string(28, 'f') + "0001", 1, 0, 2, listed));
  EXPECT_EQ(d.relays.peerCount(), 10u);
  d.told.take();
  d.receive(chunk(instance, 1, 1, 2, listed));
  // This relay's own peers make room for what replaces them: 10 less the other two relays' one
  // each.
  Lines told = d.told.take();
  ASSERT_EQ(told.size(), 1u);
  // 20 peers were listed and 8 are kept. The room names are empty and the ids hold no slash, so
  // slashes count peers exactly.
  EXPECT_EQ(std::count(told[0].begin(), told[0].end(), '/'), 8) << told[0];
  EXPECT_LE(d.relays.peerCount(), 10u);

  std::string log = d.logText();
  EXPECT_EQ(log.find("more than 3 other relays on channel chan"),
            log.rfind("more than 3 other relays on channel chan"))
      << log;
  EXPECT_NE(log.find("have more than 10 peers"), std::string::npos) << log;
  // The same place found from the front and from the back means the line was logged once, although
  // 993 joins were refused.
  EXPECT_EQ(log.find("have more than 10 peers"), log.rfind("have more than 10 peers")) << log;
}

}  // namespace
}  // namespace halvetra
