// The relay in process: real sessions over the in-memory transport, on one
// loop or on two loops of their own threads, and the other relays' side
// called as the backplane calls it.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "metrics/Counters.h"
#include "net/EventLoop.h"
#include "relay/Relay.h"
#include "support/TestSession.h"
#include "websocket/FrameEncoder.h"
#include "websocket/WebSocketSession.h"

namespace halvetra {
namespace {

using namespace std::chrono_literals;

constexpr WebSocketSession::Limits kLimits{16384, 1 << 20, 1 << 20};

// A session and its far end, which the test plays.
struct TestConnection {
  std::shared_ptr<TestPeer> peer;
  TestSession session;
};

// Every session of these tests is made here: as a switch hands one over,
// with its 101 already written. On loop's thread.
TestConnection openSession(EventLoop& loop, ConnectionTracker& tracker) {
  auto peer = std::make_shared<TestPeer>(loop.context());
  return {peer, openTestSession(loop, peer, tracker.open(), kLimits)};
}

// A masked client text frame.
std::string clientText(std::string_view payload) {
  std::string out(1, '\x81');
  if (payload.size() < 126) {
    out += static_cast<char>(0x80 | payload.size());
  } else {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
  return out;
}

std::string joinedNotice(const std::string& id, std::optional<std::string> user = std::nullopt) {
  std::string notice = R"({"type":"peer-joined","id":")" + id + '"';
  if (user) notice += R"(,"user":")" + *user + '"';
  return notice + "}";
}

std::string leftNotice(const std::string& id) {
  return R"({"type":"peer-left","id":")" + id + R"("})";
}

std::string withFrom(const std::string& id, std::string_view rest) {
  return R"({"from":")" + id + R"(",)" + std::string(rest.substr(1));
}

// A welcome's parts: what it says of the peer itself, and each of the
// others, sorted, as they come in no particular order.
struct Welcome {
  std::string self;
  std::vector<std::string> peers;
  bool operator==(const Welcome&) const = default;
};

Welcome parseWelcome(const std::string& text) {
  static const std::regex whole(R"(\{"type":"welcome",(.*),"peers":\[(.*)\]\})");
  static const std::regex member(R"(\{"id":"[^"]+"(,"user":"([^"\\]|\\.)*")?\})");
  std::smatch parts;
  if (!std::regex_match(text, parts, whole)) return {"not a welcome: " + text, {}};
  Welcome welcome{parts[1], {}};
  std::string peers = parts[2];
  for (std::sregex_iterator it(peers.begin(), peers.end(), member), end; it != end; ++it) {
    welcome.peers.push_back(it->str());
  }
  std::sort(welcome.peers.begin(), welcome.peers.end());
  return welcome;
}

// What a welcome says of one peer.
std::string entry(const std::string& id, std::optional<std::string> user = std::nullopt) {
  std::string text = R"("id":")" + id + '"';
  if (user) text += R"(,"user":")" + *user + '"';
  return text;
}

Welcome welcome(const std::string& self, std::vector<std::string> peers) {
  for (auto& peer : peers) peer = "{" + peer + "}";
  std::sort(peers.begin(), peers.end());
  return {self, peers};
}

// A valid id for a peer on another relay.
PeerId remoteId(char c) { return *PeerId::parse(std::string(kPeerIdLength, c)); }

std::uint64_t counted(Counter counter) { return total(counterTotals(), counter); }

struct Published {
  std::string kind, room, id, detail;
  bool operator==(const Published&) const = default;
};

class RelayTest : public ::testing::Test {
 protected:
  struct Client : TestConnection {
    std::size_t read = 0;  // how much of what it received has been taken
    std::string id;        // from its welcome
  };

  explicit RelayTest(PeerIds peerIds = PeerIds::On) { useRelay(peerIds); }

  void TearDown() override { endAll(); }

  // A new relay, once the sessions of the last one have ended.
  void useRelay(PeerIds peerIds) {
    endAll();
    peerIds_ = peerIds;
    relay_ = std::make_shared<Relay>(10s, peerIds);
  }

  void endAll() {
    for (auto& client : clients_) client->peer->end();
    settle();
    clients_.clear();
    welcomes_.clear();
    published_.clear();
  }

  // A session admitted to room, and with peer ids its welcome read.
  Client& admit(const std::string& room = "", std::optional<std::string> user = std::nullopt) {
    auto client = std::make_unique<Client>(Client{openSession(loop_, *tracker_), 0, ""});
    relay_->admit(client->session->shared(), room, std::move(user));
    client->session->begin("");
    settle();
    clients_.push_back(std::move(client));
    Client& admitted = *clients_.back();
    std::vector<std::string> first = texts(admitted);
    if (peerIds_ == PeerIds::Off) {
      EXPECT_EQ(first, std::vector<std::string>{});
      return admitted;
    }
    EXPECT_FALSE(first.empty()) << "no welcome";
    if (!first.empty()) {
      welcomes_.push_back(first.front());
      std::smatch id;
      if (std::regex_search(first.front(), id, std::regex(R"(^\{"type":"welcome","id":"([^"]+)\")")))
        admitted.id = id[1];
      EXPECT_EQ(first.size(), 1u) << "more than the welcome";
    }
    return admitted;
  }

  // The text messages client received since last asked; pings are skipped.
  std::vector<std::string> texts(Client& client) {
    std::vector<std::string> out;
    const std::string& bytes = client.peer->received;
    while (client.read + 2 <= bytes.size()) {
      auto first = static_cast<unsigned char>(bytes[client.read]);
      std::size_t size = static_cast<unsigned char>(bytes[client.read + 1]) & 0x7F;
      std::size_t at = client.read + 2;
      if (size == 126) {
        size = std::size_t{static_cast<unsigned char>(bytes[at])} << 8 |
               static_cast<unsigned char>(bytes[at + 1]);
        at += 2;
      }
      EXPECT_LT(size, 127u) << "test frames are short";
      if (first == 0x81) out.push_back(bytes.substr(at, size));
      client.read = at + size;
    }
    return out;
  }

  void send(Client& client, std::string_view text) {
    client.peer->send(clientText(text));
    settle();
  }

  void leave(Client& client) {
    client.peer->end();
    settle();
  }

  void settle() {
    loop_.context().restart();
    while (loop_.context().poll() > 0) {
    }
  }

  // Records what the relay publishes in published_.
  void publish() {
    relay_->setPresencePublisher(
        {[this](std::string_view room, const PeerId& id, std::optional<std::string_view> user) {
           published_.push_back(
               {"joined", std::string(room), std::string(id.text()), std::string(user.value_or(""))});
         },
         [this](std::string_view room, const PeerId& id) {
           published_.push_back({"left", std::string(room), std::string(id.text()), ""});
         },
         [this](std::string_view room, const PeerId& from, std::optional<PeerId> to,
                std::string_view payload) {
           published_.push_back({"message", std::string(room), std::string(from.text()),
                                std::string(to ? to->text() : "") + " " + std::string(payload)});
         }});
  }

  // The room sizes, sorted.
  std::vector<std::size_t> sizes() const {
    std::vector<std::size_t> all = relay_->roomSizes();
    std::sort(all.begin(), all.end());
    return all;
  }

  EventLoop loop_{EventLoop::Runner::Caller};
  std::shared_ptr<ConnectionTracker> tracker_ = std::make_shared<ConnectionTracker>();
  PeerIds peerIds_ = PeerIds::On;
  std::shared_ptr<Relay> relay_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::string> welcomes_;
  std::vector<Published> published_;
};

using Texts = std::vector<std::string>;

TEST_F(RelayTest, WelcomesEachPeerWithTheOthersWhoHearOfItOnce) {
  Client& a = admit();
  EXPECT_EQ(welcomes_[0], R"({"type":"welcome","id":")" + a.id + R"(","peers":[]})");
  EXPECT_TRUE(PeerId::parse(a.id));

  Client& b = admit("", "bo\"b");
  EXPECT_EQ(welcomes_[1], R"({"type":"welcome","id":")" + b.id +
                              R"(","user":"bo\"b","peers":[{"id":")" + a.id + R"("}]})");
  EXPECT_EQ(texts(a), Texts{joinedNotice(b.id, R"(bo\"b)")});

  Client& c = admit();
  EXPECT_EQ(parseWelcome(welcomes_[2]),
            welcome(entry(c.id), {entry(a.id), entry(b.id, R"(bo\"b)")}));
  EXPECT_EQ(texts(a), Texts{joinedNotice(c.id)});
  EXPECT_EQ(texts(b), Texts{joinedNotice(c.id)});
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(b.id, c.id);
}

TEST_F(RelayTest, APeerThatComesSpeaksAndGoesIsHeardInThatOrder) {
  Client& a = admit();
  Client& b = admit();
  EXPECT_EQ(texts(a), Texts{joinedNotice(b.id)});
  send(b, R"({"type":"note"})");
  leave(b);
  EXPECT_EQ(texts(a), (Texts{withFrom(b.id, R"({"type":"note"})"), leftNotice(b.id)}));
  // The one that left hears nothing of it, and once told nobody hears it twice.
  leave(a);
  EXPECT_EQ(relay_->roomSizes(), std::vector<std::size_t>{});
}

TEST_F(RelayTest, AMessageCarriesItsSendersIdAndToReachesOneMember) {
  Client& a = admit();
  Client& b = admit();
  Client& c = admit();
  texts(a);
  texts(b);
  send(a, " \t{\"type\":\"offer\",\"sdp\":\"x\"} ");
  const Texts offer = {" \t{\"from\":\"" + a.id + "\",\"type\":\"offer\",\"sdp\":\"x\"} "};
  EXPECT_EQ(texts(b), offer);
  EXPECT_EQ(texts(c), offer);

  std::string directed = R"({"type":"answer","to":")" + c.id + R"("})";
  send(a, directed);
  EXPECT_EQ(texts(c), Texts{withFrom(a.id, directed)});
  EXPECT_EQ(texts(b), Texts{});
  EXPECT_EQ(texts(a), Texts{});
}

TEST_F(RelayTest, DropsWhatNobodyMaySendAndCountsEachByItsOutcome) {
  Client& a = admit();
  Client& b = admit();
  texts(a);
  struct Case {
    std::string text;
    Counter outcome;
  };
  const Case cases[] = {
      {R"({"type":"x","to":"AAAAAAAAAAAAAAAA"})", Counter::MessagesToUnknown},
      {R"({"type":"x","to":"not an id"})", Counter::MessagesToUnknown},
      {R"({"type":"x","to":")" + b.id + R"("})", Counter::MessagesToUnknown},  // to itself
      {R"({"type":"x","to":7})", Counter::MessagesToNotString},
      {R"({"type":"x","to":")" + a.id + R"(","to":")" + a.id + R"("})", Counter::MessagesToNotString},
      {R"({"type":"x","from":"someone"})", Counter::MessagesHasFrom},
      {R"({"type":"x","fr\u006fm":"someone"})", Counter::MessagesHasFrom},
      {R"({"type":"welcome"})", Counter::MessagesReservedType},
      {R"({"type":"peer\u002djoined","id":"x"})", Counter::MessagesReservedType},
      {R"({"type":"peer-left","id":"x"})", Counter::MessagesReservedType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint64_t before = counted(c.outcome);
    std::uint64_t relayed = counted(Counter::MessagesRelayed);
    send(b, c.text);
    EXPECT_EQ(counted(c.outcome), before + 1);
    EXPECT_EQ(counted(Counter::MessagesRelayed), relayed);
    EXPECT_EQ(texts(a), Texts{});
  }
}

TEST_F(RelayTest, PresenceStaysInItsRoom) {
  Client& a = admit("one");
  Client& b = admit("two");
  Client& c = admit("one");
  EXPECT_EQ(welcomes_[1], R"({"type":"welcome","id":")" + b.id + R"(","peers":[]})");
  EXPECT_EQ(texts(a), Texts{joinedNotice(c.id)});
  EXPECT_EQ(texts(b), Texts{});
  // A member of another room is no one to send to.
  std::uint64_t unknown = counted(Counter::MessagesToUnknown);
  send(a, R"({"type":"x","to":")" + b.id + R"("})");
  EXPECT_EQ(counted(Counter::MessagesToUnknown), unknown + 1);
  leave(c);
  EXPECT_EQ(texts(a), Texts{leftNotice(c.id)});
  EXPECT_EQ(texts(b), Texts{});
}

TEST_F(RelayTest, PublishesItsMembersAndTheirMessagesForTheOtherRelays) {
  publish();
  PeerId far = remoteId('F');
  relay_->remoteJoined("other", "r", far, std::nullopt);
  Client& a = admit("r", "ann");
  Client& b = admit("r");
  send(a, R"({"type":"all"})");
  send(a, R"({"type":"one","to":")" + b.id + R"("})");  // here: not published
  send(a, R"({"type":"far","to":")" + std::string(far.text()) + R"("})");
  leave(a);
  std::vector<Published> expected = {
      {"joined", "r", a.id, "ann"},
      {"joined", "r", b.id, ""},
      {"message", "r", a.id, " " + withFrom(a.id, R"({"type":"all"})")},
      {"message", "r", a.id,
       std::string(far.text()) + " " +
           withFrom(a.id, R"({"type":"far","to":")" + std::string(far.text()) + R"("})")},
      {"left", "r", a.id, ""},
  };
  EXPECT_EQ(published_, expected);
  EXPECT_EQ(texts(b), (Texts{withFrom(a.id, R"({"type":"all"})"),
                             withFrom(a.id, R"({"type":"one","to":")" + b.id + R"("})"),
                             leftNotice(a.id)}));

  std::vector<RoomMember> local = relay_->localMembers();
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].room, "r");
  EXPECT_EQ(local[0].id.text(), b.id);
  EXPECT_FALSE(local[0].user);
}

TEST_F(RelayTest, PeersOnOtherRelaysJoinSpeakAndLeave) {
  Client& a = admit("r");
  PeerId far = remoteId('F');
  std::string farId(far.text());
  relay_->remoteJoined("other", "r", far, "fay");
  relay_->remoteJoined("other", "r", far, "fay");  // known already
  relay_->remoteJoined("other", "s", remoteId('S'), std::nullopt);
  settle();
  EXPECT_EQ(texts(a), Texts{joinedNotice(farId, "fay")});

  Client& b = admit("r");
  EXPECT_EQ(parseWelcome(welcomes_[1]), welcome(entry(b.id), {entry(a.id), entry(farId, "fay")}));
  texts(a);

  const std::string all = withFrom(farId, R"({"type":"all"})");
  EXPECT_TRUE(relay_->deliverFromRemote("other", "r", far, std::nullopt, all));
  const std::string one = withFrom(farId, R"({"type":"one"})");
  EXPECT_TRUE(relay_->deliverFromRemote("other", "r", far, *PeerId::parse(b.id), one));
  // Not from a member of that room, or not from that relay: nobody hears it.
  EXPECT_TRUE(relay_->deliverFromRemote("other", "s", far, std::nullopt, all));
  EXPECT_TRUE(relay_->deliverFromRemote("third", "r", far, std::nullopt, all));
  EXPECT_TRUE(relay_->deliverFromRemote("other", "r", remoteId('X'), std::nullopt, all));
  EXPECT_FALSE(relay_->deliverFromRemote("other", "r", far, std::nullopt, R"({"no":"type"})"));
  settle();
  EXPECT_EQ(texts(a), Texts{all});
  EXPECT_EQ(texts(b), (Texts{all, one}));

  // A message to it from here goes nowhere here.
  send(a, R"({"type":"x","to":")" + farId + R"("})");
  EXPECT_EQ(texts(b), Texts{});

  relay_->remoteLeft("other", "r", far);
  relay_->remoteLeft("other", "r", far);  // gone already
  EXPECT_TRUE(relay_->deliverFromRemote("other", "r", far, std::nullopt, all));
  settle();
  EXPECT_EQ(texts(a), Texts{leftNotice(farId)});
  EXPECT_EQ(texts(b), Texts{leftNotice(farId)});
}

TEST_F(RelayTest, ARelayGoneOrListedAnewChangesOnlyWhatChanged) {
  Client& a = admit("r");
  PeerId kept = remoteId('K'), dropped = remoteId('D'), added = remoteId('N');
  relay_->remoteJoined("other", "r", kept, std::nullopt);
  relay_->remoteJoined("other", "r", dropped, std::nullopt);
  relay_->remoteJoined("third", "r", remoteId('T'), std::nullopt);
  settle();
  texts(a);

  std::vector<RoomMember> now = {{"r", kept, std::nullopt}, {"r", added, "neu"}};
  relay_->remoteSnapshot("other", now);
  settle();
  EXPECT_EQ(texts(a), (Texts{leftNotice(std::string(dropped.text())),
                            joinedNotice(std::string(added.text()), "neu")}));

  relay_->remoteInstanceGone("other");
  settle();
  Texts gone = texts(a);
  std::sort(gone.begin(), gone.end());
  Texts expected = {leftNotice(std::string(kept.text())), leftNotice(std::string(added.text()))};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(gone, expected);

  // The third relay's peer is still there; the others are not.
  Client& b = admit("r");
  EXPECT_EQ(parseWelcome(welcomes_[1]),
            welcome(entry(b.id), {entry(a.id), entry(std::string(remoteId('T').text()))}));
}

TEST_F(RelayTest, AtAStopItsMembersHearNothingOfEachOtherGoing) {
  publish();
  Client& a = admit();
  Client& b = admit();
  texts(a);
  relay_->stopPresence();
  relay_->remoteJoined("other", "", remoteId('F'), std::nullopt);
  leave(b);
  settle();
  EXPECT_EQ(texts(a), Texts{});
  ASSERT_EQ(published_.size(), 2u);
  EXPECT_EQ(published_[1].kind, "joined");
}

// Remote peers hold their room, and the room is let go of with the last.
TEST_F(RelayTest, ARoomOfRemotePeersOnlyGoesWithTheLastOfThem) {
  for (int round = 0; round < 3; ++round) {
    relay_->remoteJoined("other", "r", remoteId('A'), std::nullopt);
    relay_->remoteJoined("other", "r", remoteId('B'), std::nullopt);
    relay_->remoteLeft("other", "r", remoteId('A'));
    relay_->remoteInstanceGone("other");
  }
  EXPECT_TRUE(relay_->roomSizes().empty());
  Client& a = admit("r");
  EXPECT_EQ(welcomes_[0], R"({"type":"welcome","id":")" + a.id + R"(","peers":[]})");
}

class RelayWithoutPeerIdsTest : public RelayTest {
 protected:
  RelayWithoutPeerIdsTest() : RelayTest(PeerIds::Off) {}
};

TEST_F(RelayWithoutPeerIdsTest, TakesNoneOfThePeerIdsCalls) {
  relay_->remoteJoined("other", "", remoteId('F'), std::nullopt);
  EXPECT_FALSE(relay_->deliverFromRemote("other", "", remoteId('F'), std::nullopt,
                                       R"({"type":"x"})"));
  EXPECT_TRUE(relay_->localMembers().empty());
  EXPECT_TRUE(relay_->roomSizes().empty());
}

using Sizes = std::vector<std::size_t>;

const char* modeName(PeerIds peerIds) {
  return peerIds == PeerIds::On ? "peer ids" : "no peer ids";
}

TEST_F(RelayTest, ARoomIsMadeByItsFirstMemberAndDroppedWithItsLast) {
  for (PeerIds peerIds : {PeerIds::Off, PeerIds::On}) {
    SCOPED_TRACE(modeName(peerIds));
    useRelay(peerIds);
    std::weak_ptr<Relay> relay = relay_;
    Client& a = admit("r");
    Client& b = admit("r");
    Client& c = admit("s");
    EXPECT_EQ(sizes(), (Sizes{1, 2}));
    leave(a);
    EXPECT_EQ(sizes(), (Sizes{1, 1}));
    leave(b);
    EXPECT_EQ(sizes(), Sizes{1});

    // The next to come makes the room anew, and its members hear each other.
    Client& d = admit("r");
    Client& e = admit("r");
    texts(d);
    send(e, R"({"type":"again"})");
    const std::string again =
        peerIds == PeerIds::On ? withFrom(e.id, R"({"type":"again"})") : R"({"type":"again"})";
    EXPECT_EQ(texts(d), Texts{again});
    EXPECT_EQ(texts(c), Texts{});
    EXPECT_EQ(sizes(), (Sizes{1, 2}));

    leave(c);
    leave(d);
    leave(e);
    EXPECT_EQ(sizes(), Sizes{});
    relay_.reset();
    EXPECT_TRUE(relay.expired()) << "a room outlived its members";
  }
}

// A member on another relay holds its room as a member here does: the room
// its last member here leaves is still the one the next newcomer joins.
TEST_F(RelayTest, ARoomWithAMemberOnAnotherRelayOutlivesItsMembersHere) {
  PeerId far = remoteId('F');
  Client& a = admit("r");
  relay_->remoteJoined("other", "r", far, std::nullopt);
  leave(a);
  EXPECT_EQ(sizes(), Sizes{});  // only members here are counted

  Client& b = admit("r");
  EXPECT_EQ(parseWelcome(welcomes_[1]), welcome(entry(b.id), {entry(std::string(far.text()))}));
  leave(b);
  relay_->remoteLeft("other", "r", far);
  Client& c = admit("r");
  EXPECT_EQ(welcomes_[2], R"({"type":"welcome","id":")" + c.id + R"(","peers":[]})");
}

TEST_F(RelayTest, AMessageFromAnotherRelayReachesItsRoomHereAndNoOneElse) {
  useRelay(PeerIds::Off);
  Client& a = admit("r");
  Client& b = admit("r");
  Client& c = admit("s");
  const std::string text = R"({"type":"far"})";
  std::uint64_t delivered = counted(Counter::Deliveries);
  EXPECT_TRUE(relay_->deliver("r", text));
  settle();
  EXPECT_EQ(texts(a), Texts{text});
  EXPECT_EQ(texts(b), Texts{text});
  EXPECT_EQ(texts(c), Texts{});
  EXPECT_EQ(counted(Counter::Deliveries), delivered + 2);

  // To a room no one here is in, to one that had members, or what is not a
  // message: nothing is sent.
  leave(c);
  EXPECT_TRUE(relay_->deliver("t", text));
  EXPECT_TRUE(relay_->deliver("s", text));
  EXPECT_FALSE(relay_->deliver("r", R"({"no":"type"})"));
  EXPECT_FALSE(relay_->deliver("r", "[1]"));
  EXPECT_FALSE(relay_->deliver("r", "not json"));
  settle();
  EXPECT_EQ(texts(a), Texts{});
  EXPECT_EQ(texts(b), Texts{});
  EXPECT_EQ(counted(Counter::Deliveries), delivered + 2);
  EXPECT_EQ(sizes(), Sizes{2});

  // With peer ids a message from another relay names its sender: deliver takes none.
  useRelay(PeerIds::On);
  Client& d = admit("r");
  EXPECT_FALSE(relay_->deliver("r", text));
  settle();
  EXPECT_EQ(texts(d), Texts{});
}

// One call of the hook that publishes a message to the other relays.
struct Call {
  std::string room, payload;
  std::uint64_t queuedHere;  // for the one other member of the sender's room, then
  bool operator==(const Call&) const = default;
};

void PrintTo(const Call& call, std::ostream* out) {
  *out << "{" << call.room << ", " << call.payload << ", " << call.queuedHere << " queued}";
}

// What a sender sends goes to the other relays in the order sent, each once
// the members here have it queued, and nothing that is dropped.
TEST_F(RelayTest, PublishesEachMessageInOrderAfterItsMembersHereHaveIt) {
  for (PeerIds peerIds : {PeerIds::Off, PeerIds::On}) {
    SCOPED_TRACE(modeName(peerIds));
    useRelay(peerIds);
    std::vector<Call> calls;
    WebSocketProtocol* watched = nullptr;
    auto record = [&](std::string_view room, std::string_view payload) {
      calls.push_back({std::string(room), std::string(payload), watched->pendingBytes()});
    };
    if (peerIds == PeerIds::Off) {
      relay_->setPublisher(record);
    } else {
      relay_->setPresencePublisher({{},
                                    {},
                                    [&](std::string_view room, const PeerId&, std::optional<PeerId>,
                                        std::string_view payload) { record(room, payload); }});
    }
    Client& a = admit("r");
    Client& b = admit("r");
    Client& c = admit("s");
    watched = b.session.session;

    // In one read, so that nothing is written between them.
    const std::string one = R"({"type":"one"})", two = R"({"type":"two","n":2})",
                      three = R"({"type":"three"})";
    a.peer->send(clientText(one) + clientText("not json") + clientText(two) +
                 clientText(R"({"no":"type"})") + clientText(three));
    settle();
    send(c, R"({"type":"elsewhere"})");

    auto sent = [&](const Client& sender, const std::string& text) {
      return peerIds == PeerIds::On ? withFrom(sender.id, text) : text;
    };
    auto frame = [&](const std::string& text) {
      return std::uint64_t{encodeFrame(Opcode::Text, sent(a, text)).size()};
    };
    std::vector<Call> expected = {
        {"r", sent(a, one), frame(one)},
        {"r", sent(a, two), frame(one) + frame(two)},
        {"r", sent(a, three), frame(one) + frame(two) + frame(three)},
        {"s", sent(c, R"({"type":"elsewhere"})"), 0},
    };
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(texts(b), (Texts{sent(a, one), sent(a, two), sent(a, three)}));
  }
}

// Two loops on threads of their own, as the server runs them. What the test
// does with a session runs on that session's loop.
class RelayAcrossLoopsTest : public ::testing::Test {
 protected:
  struct Placed : TestConnection {
    EventLoop* loop = nullptr;
  };

  // Runs fn on loop's thread and waits for its result.
  template <typename Fn>
  static std::invoke_result_t<Fn> onLoop(EventLoop& loop, Fn fn) {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<Fn>()>>(std::move(fn));
    auto result = task->get_future();
    asio::post(loop.context(), [task] { (*task)(); });
    return await(result);
  }

  template <typename T>
  static T await(std::future<T>& result) {
    if (result.wait_for(kPatience) != std::future_status::ready) {
      std::fputs("a loop did not answer within a minute\n", stderr);
      std::abort();
    }
    return result.get();
  }

  // A session on loop, admitted to room and reading.
  Placed admit(EventLoop& loop, const std::string& room) {
    return onLoop(loop, [&] {
      Placed placed{openSession(loop, *tracker_), &loop};
      relay_->admit(placed.session->shared(), room);
      placed.session->begin("");
      return placed;
    });
  }

  void close(const Placed& placed) {
    onLoop(*placed.loop, [&] { placed.session.connection->close(); });
  }

  // Whether text reaches placed's peer within the test's patience.
  bool receives(const Placed& placed, const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (onLoop(*placed.loop,
                 [&] { return placed.peer->received.find(text) != std::string::npos; }))
        return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  static constexpr auto kPatience = 60s;

  // What the relay told the other relays of its members, from the loops' threads.
  std::atomic<int> announced_ = 0, withdrawn_ = 0;
  EventLoopPool loops_{2};
  std::shared_ptr<ConnectionTracker> tracker_ = std::make_shared<ConnectionTracker>();
  std::shared_ptr<Relay> relay_;
};

// The last member of a room leaves on one loop while a newcomer is admitted
// on the other; every other round the newcomer's session has closed before
// its admission. Either way the room ends as its members say: one that is
// open is in a room the next member joins, one that closed is in none, and
// every member announced to the other relays is taken back.
TEST_F(RelayAcrossLoopsTest, AJoinRacingTheLastLeaveEndsInTheRoomItsMembersSay) {
  constexpr int kRounds = 200;
  EventLoop& first = loops_.at(0);
  EventLoop& second = loops_.at(1);
  for (PeerIds peerIds : {PeerIds::Off, PeerIds::On}) {
    SCOPED_TRACE(modeName(peerIds));
    relay_ = std::make_shared<Relay>(10s, peerIds);
    announced_ = withdrawn_ = 0;
    relay_->setPresencePublisher(
        {[this](std::string_view, const PeerId&, std::optional<std::string_view>) { ++announced_; },
         [this](std::string_view, const PeerId&) { ++withdrawn_; },
         {}});
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      const bool closesFirst = round % 2 == 1;
      Placed leaving = admit(first, "r");
      std::latch together(2);
      auto leaveTask = std::make_shared<std::packaged_task<void()>>([&] {
        together.arrive_and_wait();
        leaving.session.connection->close();
      });
      auto joinTask = std::make_shared<std::packaged_task<Placed()>>([&] {
        Placed joining{openSession(second, *tracker_), &second};
        together.arrive_and_wait();
        if (closesFirst) joining.session.connection->close();
        relay_->admit(joining.session->shared(), "r");
        if (!closesFirst) joining.session->begin("");
        return joining;
      });
      auto leaveDone = leaveTask->get_future();
      auto joinDone = joinTask->get_future();
      asio::post(first.context(), [leaveTask] { (*leaveTask)(); });
      asio::post(second.context(), [joinTask] { (*joinTask)(); });
      await(leaveDone);
      Placed joined = await(joinDone);

      if (closesFirst) {
        ASSERT_EQ(relay_->roomSizes(), Sizes{});
        continue;
      }
      ASSERT_EQ(relay_->roomSizes(), Sizes{1});
      Placed next = admit(first, "r");
      const std::string text = R"({"type":"round )" + std::to_string(round) + R"("})";
      onLoop(first, [&] { next.peer->send(clientText(text)); });
      ASSERT_TRUE(receives(joined, text.substr(1))) << "the newcomer is in a room of its own";
      close(next);
      close(joined);
      ASSERT_EQ(relay_->roomSizes(), Sizes{});
    }
    if (peerIds == PeerIds::On) {
      EXPECT_GE(announced_, 2 * kRounds);
      EXPECT_EQ(withdrawn_, announced_.load());
    }
  }
}

}  // namespace
}  // namespace halvetra
