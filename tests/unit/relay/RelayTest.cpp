// The relay with peer ids in process: real sessions over the in-memory
// stream, on one loop, and the other relays' side called as the backplane
// calls it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "metrics/Counters.h"
#include "net/EventLoop.h"
#include "relay/Relay.h"
#include "support/TestStream.h"
#include "websocket/WebSocketSession.h"

namespace halvetra {

// Instantiated by the session's own test.
extern template class BasicWebSocketSession<TestStream>;

namespace {

using namespace std::chrono_literals;
using TestSession = BasicWebSocketSession<TestStream>;

constexpr WebSocketSession::Limits kLimits{16384, 1 << 20, 1 << 20};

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
  struct Client {
    std::shared_ptr<TestPeer> peer;
    std::shared_ptr<TestSession> session;
    std::size_t read = 0;  // how much of what it received has been taken
    std::string id;        // from its welcome
  };

  explicit RelayTest(PeerIds peerIds = PeerIds::On)
      : relay_(std::make_shared<Relay>(10s, peerIds)) {}

  void TearDown() override {
    for (auto& client : clients_) client->peer->end();
    settle();
  }

  // A peer admitted to room and its welcome read.
  Client& admit(const std::string& room = "", std::optional<std::string> user = std::nullopt) {
    auto client = std::make_unique<Client>();
    client->peer = std::make_shared<TestPeer>(loop_.context());
    client->session = std::make_shared<TestSession>(loop_, TestStream(client->peer), kLimits,
                                                    tracker_->open(), "");
    relay_->admit(client->session, room, std::move(user));
    client->session->start("");
    settle();
    clients_.push_back(std::move(client));
    Client& admitted = *clients_.back();
    std::vector<std::string> first = texts(admitted);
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

  EventLoop loop_{EventLoop::Runner::Caller};
  std::shared_ptr<ConnectionTracker> tracker_ = std::make_shared<ConnectionTracker>();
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

  std::vector<RemotePeer> local = relay_->localPeers();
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
  EXPECT_TRUE(relay_->deliverFromPeer("other", "r", far, std::nullopt, all));
  const std::string one = withFrom(farId, R"({"type":"one"})");
  EXPECT_TRUE(relay_->deliverFromPeer("other", "r", far, *PeerId::parse(b.id), one));
  // Not from a member of that room, or not from that relay: nobody hears it.
  EXPECT_TRUE(relay_->deliverFromPeer("other", "s", far, std::nullopt, all));
  EXPECT_TRUE(relay_->deliverFromPeer("third", "r", far, std::nullopt, all));
  EXPECT_TRUE(relay_->deliverFromPeer("other", "r", remoteId('X'), std::nullopt, all));
  EXPECT_FALSE(relay_->deliverFromPeer("other", "r", far, std::nullopt, R"({"no":"type"})"));
  settle();
  EXPECT_EQ(texts(a), Texts{all});
  EXPECT_EQ(texts(b), (Texts{all, one}));

  // A message to it from here goes nowhere here.
  send(a, R"({"type":"x","to":")" + farId + R"("})");
  EXPECT_EQ(texts(b), Texts{});

  relay_->remoteLeft("other", "r", far);
  relay_->remoteLeft("other", "r", far);  // gone already
  EXPECT_TRUE(relay_->deliverFromPeer("other", "r", far, std::nullopt, all));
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

  std::vector<RemotePeer> now = {{"r", kept, std::nullopt}, {"r", added, "neu"}};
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
  EXPECT_FALSE(relay_->deliverFromPeer("other", "", remoteId('F'), std::nullopt,
                                       R"({"type":"x"})"));
  EXPECT_TRUE(relay_->localPeers().empty());
  EXPECT_TRUE(relay_->roomSizes().empty());
}

}  // namespace
}  // namespace halvetra
