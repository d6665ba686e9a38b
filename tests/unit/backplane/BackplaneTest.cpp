/*
 * Runs backplanes against a real redis-server that each test starts, pauses or kills, and checks
 * what gets through, what is dropped and what is logged. A backplane hands what it hears to
 * callbacks, which store it under a mutex as lines of text; the tests poll that record, the
 * counters and the captured log until a condition holds or time runs out. Because sending and
 * hearing are asynchronous, a test waits for the connection before it publishes, and sends a last
 * marker message before it compares whole lists.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backplane/Backplane.h"
#include "backplane/Envelope.h"
#include "backplane/RedisServer.h"
#include "backplane/RemoteRelays.h"
#include "log/CapturedSink.h"
#include "metrics/Counters.h"

namespace halvetra {
namespace {

using namespace std::chrono_literals;
using testing::RedisServer;

// Nodes join this channel unless told otherwise, so a test that publishes by hand must use it to
// be heard.
constexpr const char* kChannel = "halvetra-test";
// An id no Backplane has, for envelopes a test writes itself.
const std::string kOtherRelay = "00000000000000000000000000000001";

// Polls every 5 ms and returns as soon as the condition holds. The condition is tested before the
// clock, so it is tried at least once, and one that is slow itself can overrun the limit.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::steady_clock::duration limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The search moves on by one byte after a match, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// The totals are not tied to one backplane, so tests take a reading first and compare the
// difference.
std::uint64_t counted(Counter counter) { return total(counterTotals(), counter); }

// What a backplane delivered, as "room|payload", in order.
class Inbox {
 public:
  // The callback keeps a pointer to this Inbox, which must therefore outlive the backplane that
  // calls it.
  Backplane::Deliver deliver() {
    return [this](std::string_view room, std::string_view payload) {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::string(room) + "|" + std::string(payload));
      return true;
    };
  }
  // Returns a copy made under the lock, so a test can look through it while deliveries go on.
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  bool has(const std::string& message) const {
    auto all = messages();
    return std::find(all.begin(), all.end(), message) != all.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

// One relay's backplane on a test server, with its log captured.
struct Node {
  // The backplane is started here, but the constructor does not wait for a connection: the server
  // may not even be running yet. Tests that need one wait for connected().
  Node(std::uint16_t port, std::string channel = kChannel, std::string user = "",
       std::string password = "")
      : backplane({"127.0.0.1", port, std::move(user), std::move(password), 0, std::move(channel)},
                  inbox.deliver(), makeLogger("backplane", log.sink())) {
    backplane.start();
  }
  std::string logText() {
    // Drained before it is read, because the tests count lines and one still on its way to the
    // sink would be missed.
    log.sink().drain(std::chrono::seconds(10));
    return log.text();
  }

  // Order matters: members are built from top to bottom and destroyed from bottom to top, so the
  // inbox and the log exist before the backplane that uses them and are still there while it shuts
  // down.
  Inbox inbox;
  testing::CapturedSink log;
  Backplane backplane;
};

class BackplaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a machine without redis-server reports
    // skipped tests and not failures.
    if (!RedisServer::installed()) {
      GTEST_SKIP() << "redis-server is not installed (scripts/install-deps test)";
    }
  }
};

TEST_F(BackplaneTest, TwoRelaysHearEachOtherInOrderAndNeverThemselves) {
  RedisServer redis;
  ASSERT_TRUE(redis.start());
  Node a(redis.port());
  Node b(redis.port());
  // Both must be connected first, since a message published without a connection is dropped and
  // would leave a gap in the lists below.
  ASSERT_TRUE(waitUntil([&] { return a.backplane.connected() && b.backplane.connected(); }));
  EXPECT_NE(a.backplane.instanceId(), b.backplane.instanceId());

  std::vector<std::string> fromA;
  std::vector<std::string> fromB;
  for (int i = 0; i < 100; ++i) {
    // The remainder picks the room: 0 the empty one, 1 "lobby", 2 a name with a two-byte
    // character. For example, i = 5 gives remainder 2, and the last, i = 99, gives the empty room.
    std::string room = i % 3 == 0 ? "" : i % 3 == 1 ? "lobby" : "caf\xC3\xA9";
    std::string text = R"({"type":"offer","n":)" + std::to_string(i) + "}";
    a.backplane.publish(room, "a" + text);
    b.backplane.publish(room, "b" + text);
    fromA.push_back(room + "|a" + text);
    fromB.push_back(room + "|b" + text);
  }
  // Redis sent each relay its own messages back before the other could see
  // the last of them; so once each hears the other's next one, its own have
  // all come back and been skipped.
  ASSERT_TRUE(waitUntil([&] { return b.inbox.has(fromA.back()) && a.inbox.has(fromB.back()); }));
  a.backplane.publish("", "a-sync");
  b.backplane.publish("", "b-sync");
  ASSERT_TRUE(waitUntil([&] { return a.inbox.has("|b-sync") && b.inbox.has("|a-sync"); }));

  fromA.push_back("|a-sync");
  fromB.push_back("|b-sync");
  // Comparing whole lists checks three things at once: nothing is lost, the order is kept, and no
  // relay is given its own messages.
  EXPECT_EQ(b.inbox.messages(), fromA);
  EXPECT_EQ(a.inbox.messages(), fromB);
  EXPECT_EQ(occurrences(a.logText(), "Backplane connected to Redis at 127.0.0.1:" +
                                         std::to_string(redis.port()) + ", channel " + kChannel),
            1u);
}

TEST_F(BackplaneTest, HearsOnlyRelaysEnvelopesOnItsOwnChannel) {
  RedisServer redis;
  ASSERT_TRUE(redis.start());
  Node relay(redis.port());
  ASSERT_TRUE(waitUntil([&] { return relay.backplane.connected(); }));
  std::uint64_t rejected = counted(Counter::BackplaneRejected);
  std::uint64_t received = counted(Counter::BackplaneReceived);

  auto publish = [&](const std::string& channel, const std::string& text) {
    // Redis answers PUBLISH with an integer, which starts with a colon on the wire; an error would
    // start with a minus sign. The number of subscribers reached is not looked at here.
    EXPECT_EQ(redis.command({"PUBLISH", channel, text}).substr(0, 1), ":");
  };
  publish("another-channel", encodeEnvelope(kOtherRelay, "", "elsewhere"));
  publish(kChannel, R"({"type":"offer"})");                                    // junk
  publish(kChannel, "halvetra/2 " + kOtherRelay + " 0:next version");          // another version
  publish(kChannel, encodeEnvelope(relay.backplane.instanceId(), "", "own"));  // its own
  publish(kChannel, encodeEnvelope(kOtherRelay, "lobby", "last"));
  // This was published last, and Redis keeps the order within a channel, so once it is here the
  // earlier ones have been dealt with and the counts below are final.
  ASSERT_TRUE(waitUntil([&] { return relay.inbox.has("lobby|last"); }));

  EXPECT_EQ(relay.inbox.messages(), std::vector<std::string>{"lobby|last"});
  // The two rejected are the junk and the other version. The relay's own envelope counts neither
  // as rejected nor as received.
  EXPECT_EQ(counted(Counter::BackplaneRejected) - rejected, 2u);
  EXPECT_EQ(counted(Counter::BackplaneReceived) - received, 1u);
  // Two rejections, but only one line: a channel shared with something noisy must not fill the
  // log.
  EXPECT_EQ(occurrences(relay.logText(), "counted as rejected"), 1u);
}

TEST_F(BackplaneTest, ServesWithoutRedisAndConnectsWhenItComes) {
  RedisServer redis;
  // The port is known before the server runs, so the relay can be pointed at a server that is not
  // there yet.
  Node relay(redis.port());
  std::this_thread::sleep_for(1200ms);  // a few attempts, with their back-off
  EXPECT_FALSE(relay.backplane.connected());
  std::uint64_t dropped = counted(Counter::BackplaneDropped);
  relay.backplane.publish("", "nobody hears this");
  EXPECT_EQ(counted(Counter::BackplaneDropped) - dropped, 1u);
  // What is published without a connection is dropped and counted, not kept, so no stale message
  // goes out when Redis appears.
  EXPECT_EQ(relay.backplane.queuedBytes(), 0u);

  ASSERT_TRUE(redis.start());
  EXPECT_TRUE(waitUntil([&] { return relay.backplane.connected(); }, 5s));
  std::string log = relay.logText();
  // The attempts failed more than once by now, yet only the first may be logged.
  EXPECT_EQ(occurrences(log, "Backplane cannot reach Redis at 127.0.0.1:"), 1u) << log;
  EXPECT_EQ(occurrences(log, "Backplane connected"), 1u) << log;
}

TEST_F(BackplaneTest, ResumesWhenRedisComesBack) {
  RedisServer redis;
  ASSERT_TRUE(redis.start());
  Node relay(redis.port());
  ASSERT_TRUE(waitUntil([&] { return relay.backplane.connected(); }));

  // SIGKILL gives Redis no chance to shut down in order, so the relay has to notice the broken
  // connection by itself.
  redis.stop(SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return !relay.backplane.connected(); }));
  std::this_thread::sleep_for(700ms);  // a failed attempt or two
  ASSERT_TRUE(redis.start());
  ASSERT_TRUE(waitUntil([&] { return relay.backplane.connected(); }, 5s));

  // The reply is the number of subscribers that got the message. Exactly 1 shows that connected()
  // means subscribed, and that the old subscription was not doubled.
  EXPECT_EQ(redis.command({"PUBLISH", kChannel, encodeEnvelope(kOtherRelay, "", "back")}), ":1");
  EXPECT_TRUE(waitUntil([&] { return relay.inbox.has("|back"); }));
  std::string log = relay.logText();
  std::string where = "Redis at 127.0.0.1:" + std::to_string(redis.port());
  EXPECT_EQ(occurrences(log, "Backplane lost " + where), 1u) << log;
  // The loss has been logged already, so the failed attempts after it add no line of their own;
  // the return is worded "connected again" to set it apart from a first connection.
  EXPECT_EQ(occurrences(log, "Backplane cannot reach"), 0u) << log;
  EXPECT_EQ(occurrences(log, "Backplane connected again to " + where), 1u) << log;
}

TEST_F(BackplaneTest, AuthenticatesOrSaysOnceThatItWasRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> serverOptions;
    const char* user;
    const char* password;
    bool connects;
  };
  // In the last case the options define an ACL user: "on" enables it, ">" sets its password, "~*"
  // and "&*" open all keys and channels, and "+@all" allows all commands.
  const Case cases[] = {
      {"password", {"--requirepass", "right-horse"}, "", "right-horse", true},
      {"wrong password", {"--requirepass", "right-horse"}, "", "wrong-horse", false},
      {"no password", {"--requirepass", "right-horse"}, "", "", false},
      {"user and password",
       {"--user", "relay", "on", ">right-horse", "~*", "&*", "+@all"},
       "relay",
       "right-horse",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, because its passwords are set by the options it starts with.
    RedisServer redis(c.serverOptions);
    ASSERT_TRUE(redis.start());
    Node relay(redis.port(), kChannel, c.user, c.password);
    if (c.connects) {
      EXPECT_TRUE(waitUntil([&] { return relay.backplane.connected(); }));
      continue;
    }
    std::this_thread::sleep_for(2s);  // three attempts: at once, after 0.5 s, 1.5 s
    EXPECT_FALSE(relay.backplane.connected());
    std::string log = relay.logText();
    EXPECT_EQ(occurrences(log, "refused us"), 1u) << log;
    // A single newline means that the refusal is the whole log: the later attempts are silent.
    EXPECT_EQ(occurrences(log, "\n"), 1u) << log;
    // Both passwords in the table end in "horse", so this finds either one if it leaks into the
    // log.
    EXPECT_EQ(log.find("horse"), std::string::npos) << log;
  }
}

TEST_F(BackplaneTest, QueueStaysUnderItsCapWhileRedisIsStalled) {
  RedisServer redis;
  ASSERT_TRUE(redis.start());
  Node relay(redis.port());
  ASSERT_TRUE(waitUntil([&] { return relay.backplane.connected(); }));
  std::uint64_t published = counted(Counter::BackplanePublished);
  std::uint64_t dropped = counted(Counter::BackplaneDropped);

  // A paused server keeps its connections open but reads nothing, so what is published piles up in
  // the relay's queue.
  redis.pause();
  // The header of an envelope for the empty room is 46 bytes, so each envelope is 1 MiB - 100 +
  // 46, that is 54 bytes under 1 MiB. Sixteen of them are 864 bytes short of 16 MiB.
  const std::string payload((std::size_t{1} << 20) - 100, 'x');
  const std::size_t envelope = encodeEnvelope(relay.backplane.instanceId(), "", payload).size();
  constexpr int kMessages = 48;  // three times what the cap holds
  // 16 envelopes leave the queue a little short of full, so the 17th is taken too.
  constexpr int kTaken = 17;
  std::size_t most = 0;
  for (int i = 0; i < kMessages; ++i) {
    relay.backplane.publish("", payload);
    most = std::max(most, relay.backplane.queuedBytes());
    // A message is taken while the queue is below the cap, whatever its own size, so the queue may
    // pass the cap, but by less than one envelope.
    ASSERT_LT(relay.backplane.queuedBytes(), Backplane::kMaxQueuedBytes + envelope);
  }
  // The peak is exact, which holds only if no bytes leave the count while the server is paused.
  EXPECT_EQ(most, kTaken * envelope);
  // Of the 48 published, 17 are taken and 31 dropped.
  EXPECT_EQ(counted(Counter::BackplaneDropped) - dropped, std::uint64_t{kMessages - kTaken});

  redis.resume();
  ASSERT_TRUE(waitUntil([&] { return relay.backplane.queuedBytes() == 0; }));
  EXPECT_EQ(counted(Counter::BackplanePublished) - published, std::uint64_t{kTaken});
  EXPECT_TRUE(relay.backplane.connected());
  std::string log = relay.logText();
  // The 31 drops share one line, and the recovery adds one more.
  EXPECT_EQ(occurrences(log, "is not keeping up"), 1u) << log;
  EXPECT_EQ(occurrences(log, "keeps up again"), 1u) << log;
}

TEST_F(BackplaneTest, TheLargestMessageIsTakenWhateverElseWaits) {
  RedisServer redis;
  ASSERT_TRUE(redis.start());
  Node sender(redis.port());
  Node receiver(redis.port());
  ASSERT_TRUE(
      waitUntil([&] { return sender.backplane.connected() && receiver.backplane.connected(); }));
  std::uint64_t dropped = counted(Counter::BackplaneDropped);

  redis.pause();
  const std::string small(1000, 's');
  // About 1 KB each, so these fill only a small part of the queue, but they do make it non-empty
  // before the largest message comes.
  for (int i = 0; i < 100; ++i) sender.backplane.publish("", small);
  const std::string largest(std::size_t{16} << 20, 'x');  // a peer's message cap
  sender.backplane.publish("", largest);
  // The largest message does not fit in what is left below the cap. It is still taken, because
  // only the bytes already waiting are compared with the cap.
  EXPECT_EQ(counted(Counter::BackplaneDropped), dropped);
  EXPECT_GE(sender.backplane.queuedBytes(), Backplane::kMaxQueuedBytes);
  sender.backplane.publish("", small);  // full now: Redis is not keeping up
  EXPECT_EQ(counted(Counter::BackplaneDropped) - dropped, 1u);

  redis.resume();
  // 101 is the 100 small messages and the largest; the one published after it was dropped. The
  // longer limit allows for the size of the transfer.
  ASSERT_TRUE(waitUntil([&] { return receiver.inbox.messages().size() == 101; }, 30s));
  // Arriving last and whole shows that the order held and that the receiver accepts an envelope
  // bigger than the 16 MiB payload itself.
  EXPECT_EQ(receiver.inbox.messages().back(), "|" + largest);
  EXPECT_EQ(occurrences(sender.logText(), "is not keeping up"), 1u);
}

// One relay's backplane with peer ids, what it tells presence as lines, in
// order, and its own peers for its snapshots.
struct PresenceNode {
  PresenceNode(std::uint16_t port, std::vector<KnownPeer> own)
      : local(std::move(own)),
        backplane({"127.0.0.1", port, "", "", 0, kChannel}, presence(),
                  makeLogger("backplane", log.sink())) {
    backplane.start();
  }

  // Turns each event into one line, with "-" where there is no user or no addressee. A peer is
  // written room/id, so one in the empty room starts with the slash.
  RemotePresence presence() {
    return {
        [this](std::string_view instance, const ChannelPeer& peer) {
          add("joined " + std::string(instance) + " " + std::string(peer.room) + "/" +
              std::string(peer.id) + " " + std::string(peer.user.value_or("-")));
        },
        [this](std::string_view instance, std::string_view room, std::string_view id) {
          add("left " + std::string(instance) + " " + std::string(room) + "/" + std::string(id));
        },
        [this](std::string_view instance) { add("gone " + std::string(instance)); },
        [this](std::string_view instance, std::span<const KnownPeer> peers) {
          // All peers of a snapshot go on one line, so a test that compares it checks the complete
          // set and its order.
          std::string line = "snapshot " + std::string(instance);
          for (const KnownPeer& peer : peers) {
            line += " " + peer.room + "/" + peer.id + " " + peer.user.value_or("-");
          }
          add(line);
        },
        [this](std::string_view instance, std::string_view room, std::string_view from,
               std::optional<std::string_view> to, std::string_view payload) {
          add("message " + std::string(instance) + " " + std::string(room) + "/" +
              std::string(from) + " " + std::string(to.value_or("-")) + " " + std::string(payload));
          return true;
        },
        [this] { return local; },
    };
  }
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> told() {
    std::lock_guard lock(mutex);
    return lines;
  }
  bool has(const std::string& line) {
    auto all = told();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // Counts whole lines only, so a snapshot with one more peer is a different line.
  std::size_t countOf(const std::string& line) {
    auto all = told();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }
  std::string logText() {
    log.sink().drain(std::chrono::seconds(10));
    return log.text();
  }

  // These come before the backplane so that they are ready for its callbacks and outlive it.
  std::mutex mutex;
  std::vector<std::string> lines;
  const std::vector<KnownPeer> local;  // read on the backplane's thread
  testing::CapturedSink log;
  Backplane backplane;
};

// Sixteen characters each, as a record's peer id must have, with "-" and "_" among them.
const std::string kP1 = "peer1-peer1-peer";
const std::string kP2 = "peer2_peer2_peer";
const std::string kP3 = "peer3peer3peer3p";

TEST_F(BackplaneTest, RelaysWithPeerIdsLearnEachOthersPeersAndFollowThem) {
  RedisServer redis;
  ASSERT_TRUE(redis.start());
  PresenceNode a(redis.port(), {{"lobby", kP1, "alice"}});
  // The second relay starts only after the first is connected, which settles which of them is the
  // later one.
  ASSERT_TRUE(waitUntil([&] { return a.backplane.connected(); }));
  // The later relay's hello brings it the earlier's snapshot, and its own goes out.
  PresenceNode b(redis.port(), {{"", kP2, std::nullopt}});
  const std::string& idA = a.backplane.instanceId();
  const std::string& idB = b.backplane.instanceId();
  ASSERT_TRUE(waitUntil([&] {
    return b.has("snapshot " + idA + " lobby/" + kP1 + " alice") &&
           a.has("snapshot " + idB + " /" + kP2 + " -");
  }));
  // Only peers of other relays count: this is the second relay's one peer, not the first's own.
  EXPECT_EQ(a.backplane.remotePeers(), 1u);

  b.backplane.publishJoined("lobby", kP3, "bob");
  b.backplane.publishMessage("lobby", kP3, std::nullopt, R"({"from":"x"})");
  b.backplane.publishMessage("lobby", kP3, kP1, R"({"from":"y"})");
  b.backplane.publishLeft("lobby", kP3);
  const std::vector<std::string> followed = {
      "joined " + idB + " lobby/" + kP3 + " bob",
      "message " + idB + " lobby/" + kP3 + R"( - {"from":"x"})",
      "message " + idB + " lobby/" + kP3 + " " + kP1 + R"( {"from":"y"})",
      "left " + idB + " lobby/" + kP3,
  };
  // The record of leaving was published last, so once it is here the three before it are too.
  ASSERT_TRUE(waitUntil([&] { return a.has(followed.back()); }));
  std::vector<std::string> told = a.told();
  // In order, after whatever snapshots came first; and never its own records.
  auto joined = std::find(told.begin(), told.end(), followed.front());
  // Comparing up to the end makes a stray later line fail the test. Were the first line missing,
  // the range would be empty and fail as well.
  EXPECT_EQ(std::vector<std::string>(joined, told.end()), followed);
  for (const std::string& line : told) EXPECT_EQ(line.find(idA), std::string::npos) << line;

  // A relay that stops says so: its peers are gone at once, not after its silence.
  auto stopped = std::chrono::steady_clock::now();
  b.backplane.stop();
  ASSERT_TRUE(waitUntil([&] { return a.has("gone " + idB); }));
  // Without a goodbye the peers would stay until the silence limit ran out, so being faster shows
  // that the goodbye did it.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, RemoteRelays::kSilenceLimit);
  EXPECT_EQ(a.backplane.remotePeers(), 0u);
  EXPECT_EQ(a.countOf("gone " + idB), 1u);
}

TEST_F(BackplaneTest, AStalledRedisIsNoticedByOurOwnHeartbeatAndPresenceComesBack) {
  RedisServer redis;
  ASSERT_TRUE(redis.start());
  PresenceNode a(redis.port(), {{"", kP1, std::nullopt}});
  PresenceNode b(redis.port(), {{"", kP2, std::nullopt}});
  const std::string& idA = a.backplane.instanceId();
  const std::string& idB = b.backplane.instanceId();
  const std::string aSnapshot = "snapshot " + idA + " /" + kP1 + " -";
  const std::string bSnapshot = "snapshot " + idB + " /" + kP2 + " -";
  ASSERT_TRUE(waitUntil([&] { return a.has(bSnapshot) && b.has(aSnapshot); }));

  // No connection breaks; nothing comes back. The other relay's silence may
  // be noticed a moment before our own heartbeat's, so wait for both.
  redis.pause();
  const std::string ownSilence = "our own heartbeat did not come back within 5 s";
  ASSERT_TRUE(waitUntil(
      [&] {
        // The log is read last, because reading it drains the sink each time.
        return a.has("gone " + idB) && b.has("gone " + idA) &&
               a.logText().find(ownSilence) != std::string::npos;
      },
      15s))
      << a.logText();
  // The same snapshot lines were told before the pause, so looking for them again would prove
  // nothing; only a higher count shows a new one.
  std::size_t aHad = a.countOf(bSnapshot);
  std::size_t bHad = b.countOf(aSnapshot);

  redis.resume();
  ASSERT_TRUE(
      waitUntil([&] { return a.countOf(bSnapshot) > aHad && b.countOf(aSnapshot) > bHad; }, 60s));
  // Still one: the peer told again in the new snapshot is not counted twice.
  EXPECT_EQ(a.backplane.remotePeers(), 1u);
}

}  // namespace
}  // namespace halvetra
