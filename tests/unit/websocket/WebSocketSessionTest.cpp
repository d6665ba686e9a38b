// The server's WebSocket session in process, over an in-memory transport: the
// paths that the black-box suite can only reach with real time and sockets.
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "net/EventLoop.h"
#include "support/TestSession.h"
#include "websocket/FrameEncoder.h"
#include "websocket/KeepAliveClock.h"

namespace halvetra {

namespace {

using namespace std::chrono_literals;

constexpr WebSocketSession::Limits kLimits{16384, 1 << 20, 1 << 20};

// What the server writes, spelled out.
const std::string kPing("\x89\x00", 2);
const std::string kClose1000 = "\x88\x02\x03\xE8";
const std::string kClose1001 = "\x88\x02\x03\xE9";
const std::string kClose1002 = "\x88\x02\x03\xEA";
const std::string kClose1008 = "\x88\x02\x03\xF0";
const std::string kClose1011 = "\x88\x02\x03\xF3";

// A client frame: the first byte as given (FIN and opcode), masked payload.
std::string clientFrame(unsigned char first, std::string_view payload) {
  std::string out(1, static_cast<char>(first));
  out += static_cast<char>(0x80 | payload.size());  // short payloads only
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    out += static_cast<char>(payload[i] ^ key[i % 4]);
  return out;
}

struct Recorder : WebSocketSession::Handler {
  std::vector<std::string> texts;
  int closes = 0;
  void onText(WebSocketSession&, std::string&& text) override { texts.push_back(std::move(text)); }
  void onClosed(WebSocketSession&) override { ++closes; }
};

class WebSocketSessionTest : public ::testing::Test {
 protected:
  // One peer and its session, made the way the switch makes one.
  struct Client {
    std::shared_ptr<TestPeer> peer;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    TestSession session;
  };

  Client open(const WebSocketSession::Limits& limits = kLimits, std::string response = "") {
    Client client;
    client.peer = std::make_shared<TestPeer>(loop_.context());
    client.session = openTestSession(loop_, client.peer, tracker_->open(), limits, response);
    client.session->setHandler(client.recorder);
    return client;
  }

  // Runs every handler that is ready, and those they make ready.
  void settle() {
    loop_.context().restart();
    while (loop_.context().poll() > 0) {
    }
  }

  // The keep-alive's time passes at once.
  void advance(std::chrono::steady_clock::duration time) {
    KeepAliveClock::of(loop_.context()).advance(time);
    settle();
  }

  EventLoop loop_{EventLoop::Runner::Caller};
  std::shared_ptr<ConnectionTracker> tracker_ = std::make_shared<ConnectionTracker>();
};

TEST_F(WebSocketSessionTest, SendsThe101InOneWriteWithTheFirstPing) {
  const std::string response = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
  Client client = open(kLimits, response);
  client.session->setKeepAliveInterval(10s);
  client.session->begin("");
  settle();
  ASSERT_EQ(client.peer->writes.size(), 1u);
  EXPECT_EQ(client.peer->writes[0], response + kPing);
}

TEST_F(WebSocketSessionTest, WritesWhatTheStreamDidNotTakeAtOnceFromWhereItStopped) {
  const std::vector<std::string> frames = {"\x81\x03one", "\x81\x05three", "\x81\x0Aseventeen!"};
  std::string all;
  for (const auto& frame : frames) all += frame;
  for (std::size_t split = 0; split <= all.size(); ++split) {
    SCOPED_TRACE(split);
    Client client = open();
    client.session->begin("");
    client.peer->takesAtOnce = split;
    for (const auto& frame : frames)
      client.session->sendFrame(std::make_shared<const std::string>(frame));
    EXPECT_EQ(client.session->pendingBytes(), all.size());
    settle();
    EXPECT_EQ(client.peer->written(), all);
    EXPECT_EQ(client.session->pendingBytes(), 0u);
    EXPECT_FALSE(client.peer->closed);
  }
}

TEST_F(WebSocketSessionTest, AnswersAPeersCloseThenWaitsForItsEnd) {
  struct Case {
    const char* name;
    std::string payload;
    std::string answer;
  };
  const Case cases[] = {
      {"with a code", "\x03\xE9", kClose1001},
      {"without a code", "", kClose1000},
      {"1005 is never sent", "\x03\xED", kClose1000},
      {"1006 is never sent", "\x03\xEE", kClose1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = open();
    client.session->begin("");
    client.peer->send(clientFrame(0x88, c.payload));
    settle();
    EXPECT_EQ(client.peer->written(), c.answer);
    EXPECT_TRUE(client.peer->sendShut);
    EXPECT_EQ(client.recorder->closes, 0);
    // Text after the close is not relayed, and nothing more is sent.
    client.session->sendFrame(std::make_shared<const std::string>("\x81\x01x"));
    client.peer->end();
    settle();
    EXPECT_EQ(client.peer->written(), c.answer);
    EXPECT_TRUE(client.peer->closed);
    EXPECT_EQ(client.recorder->closes, 1);
  }
}

TEST_F(WebSocketSessionTest, ClosesFirstThenShutsSendingWhenThePeerAnswers) {
  Client client = open();
  client.session->begin("");
  // A continuation with no message to continue.
  client.peer->send(clientFrame(0x80, "x"));
  settle();
  EXPECT_EQ(client.peer->written(), kClose1002);
  EXPECT_FALSE(client.peer->sendShut);
  client.peer->send(clientFrame(0x88, "\x03\xEA"));
  settle();
  EXPECT_EQ(client.peer->written(), kClose1002);  // no second close frame
  EXPECT_TRUE(client.peer->sendShut);
  client.peer->end();
  settle();
  EXPECT_EQ(client.recorder->closes, 1);

  // The peer's close crosses ours while ours is still being written: the
  // sending side is shut only once the frame is out.
  Client crossing = open();
  crossing.peer->holdWrites = true;
  crossing.session->begin("");
  crossing.peer->send(clientFrame(0x80, "x"));
  settle();
  crossing.peer->deliver(2);
  crossing.peer->send(clientFrame(0x88, "\x03\xE8"));
  settle();
  EXPECT_FALSE(crossing.peer->sendShut);
  crossing.peer->releaseWrites();
  settle();
  EXPECT_EQ(crossing.peer->written(), kClose1002);
  EXPECT_TRUE(crossing.peer->sendShut);
  EXPECT_EQ(crossing.peer->refusedWrites, 0);
}

TEST_F(WebSocketSessionTest, DropsASlowReaderAtItsQueueCapWith1008) {
  auto frame = std::make_shared<const std::string>(std::string(30, 'f'));
  const std::uint64_t cap = 2 * (frame->size() + kQueuedFrameOverhead) + 4;  // two frames fit
  const WebSocketSession::Limits limits{16384, 1 << 20, cap};
  const std::string wide(cap + 10, 'w');

  // Queued within one turn, nothing being written: the 1008 goes out alone.
  Client idle = open(limits);
  idle.session->begin("");
  idle.session->sendFrame(frame);
  idle.session->sendFrame(frame);
  EXPECT_EQ(idle.recorder->closes, 0);
  idle.session->sendFrame(frame);  // three would be waiting
  EXPECT_EQ(idle.recorder->closes, 1);
  EXPECT_TRUE(idle.peer->closed);
  settle();
  EXPECT_EQ(idle.peer->written(), kClose1008);

  // Nor does it go ahead of a 101 that has not left yet. The first frames
  // behind the 101 share its slot, so it takes more of them to reach the cap.
  Client switching = open({16384, 1 << 20, cap + kQueuedFrameOverhead}, "HTTP/1.1 101 \r\n\r\n");
  switching.session->begin("");
  for (int i = 0; i < 10 && !switching.peer->closed; ++i) switching.session->sendFrame(frame);
  EXPECT_TRUE(switching.peer->closed);
  settle();
  EXPECT_EQ(switching.peer->written(), "");

  // The cap counts what waits behind a write in flight. Behind one that does
  // not finish, the close frame would cut into it: the connection is only dropped.
  Client stuck = open(limits);
  stuck.peer->holdWrites = true;
  stuck.session->begin("");
  stuck.session->sendFrame(frame);
  settle();
  stuck.session->sendFrame(frame);
  stuck.session->sendFrame(frame);
  EXPECT_EQ(stuck.recorder->closes, 0);  // two wait behind the one in flight
  stuck.session->sendFrame(frame);
  EXPECT_EQ(stuck.recorder->closes, 1);
  settle();
  EXPECT_EQ(stuck.peer->written(), "");

  // A reader that takes a byte now and then is as far behind: what comes
  // meanwhile waits until the write it is taking has gone.
  Client trickling = open(limits);
  trickling.peer->holdWrites = true;
  trickling.session->begin("");
  trickling.session->sendFrame(frame);
  settle();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(trickling.recorder->closes, 0);
    trickling.session->sendFrame(frame);
    trickling.peer->deliver(1);
    settle();
  }
  EXPECT_EQ(trickling.recorder->closes, 1);  // the third would be waiting
  EXPECT_EQ(trickling.peer->written(), frame->substr(0, 2));

  // A frame over the cap on its own still goes to a peer with nothing waiting,
  // as the largest message does; the cap holds behind it.
  Client fresh = open(limits);
  fresh.session->begin("");
  fresh.session->sendFrame(std::make_shared<const std::string>(wide));
  EXPECT_EQ(fresh.recorder->closes, 0);
  fresh.session->sendFrame(frame);
  EXPECT_EQ(fresh.recorder->closes, 1);

  // A reader still taking a big frame is not behind: what comes meanwhile
  // waits, up to the cap.
  Client busy = open(limits);
  busy.peer->holdWrites = true;
  busy.session->begin("");
  busy.session->sendFrame(std::make_shared<const std::string>(wide));
  settle();
  busy.session->sendFrame(frame);
  busy.session->sendFrame(frame);
  EXPECT_EQ(busy.recorder->closes, 0);
  busy.peer->releaseWrites();
  settle();
  EXPECT_EQ(busy.peer->written(), wide + *frame + *frame);
}

TEST_F(WebSocketSessionTest, SendsNothingAfterItsCloseFrame) {
  Client client = open();
  client.session->setKeepAliveInterval(10s);
  client.session->begin("");
  client.peer->send(clientFrame(0x8A, ""));   // answers the first ping
  client.peer->send(clientFrame(0x80, "x"));  // a continuation with nothing to continue: 1002
  client.peer->send(clientFrame(0x89, "p"));  // a ping after the close frame: no pong
  settle();
  EXPECT_EQ(client.peer->written(), kPing + kClose1002);
  advance(10s);  // no keep-alive ping either
  EXPECT_EQ(client.peer->written(), kPing + kClose1002);
  EXPECT_FALSE(client.peer->closed);
  advance(10s);  // a peer that never answers the close goes as a silent one does
  EXPECT_TRUE(client.peer->closed);
  EXPECT_EQ(client.recorder->closes, 1);
}

// Tiny frames cost far more than their bytes: a reader that takes none of
// them must reach the cap long before their bytes would.
TEST_F(WebSocketSessionTest, CapCountsWhatEachQueuedFrameHolds) {
  auto tiny = std::make_shared<const std::string>("\x81\x0D{\"type\":\"mm\"}");
  const std::uint64_t cap = 100 * (tiny->size() + kQueuedFrameOverhead);
  Client client = open({16384, 1 << 20, cap});
  client.peer->holdWrites = true;
  client.session->begin("");
  client.session->sendFrame(tiny);
  settle();  // the first is on its way and stays there
  for (int i = 0; i < 100; ++i) client.session->sendFrame(tiny);
  EXPECT_FALSE(client.peer->closed);
  EXPECT_EQ(client.session->waitingBytes(), 100 * tiny->size());  // a tenth of the cap in bytes
  client.session->sendFrame(tiny);
  EXPECT_TRUE(client.peer->closed);
  EXPECT_EQ(client.recorder->closes, 1);
}

// Passes every request on to malloc and remembers the last, whatever type it
// is rebound to, to see what a shared frame's block takes.
void* lastBlock = nullptr;

template <typename T>
struct RecordingAllocator {
  using value_type = T;
  RecordingAllocator() = default;
  template <typename U>
  RecordingAllocator(const RecordingAllocator<U>&) {}
  T* allocate(std::size_t n) {
    lastBlock = std::malloc(n * sizeof(T));
    if (lastBlock == nullptr) throw std::bad_alloc();
    return static_cast<T*>(lastBlock);
  }
  void deallocate(T* p, std::size_t) { std::free(p); }
  template <typename U>
  bool operator==(const RecordingAllocator<U>&) const {
    return true;
  }
};

// The memory malloc gave the block at p, its size word included.
std::size_t chunkAt(const void* p) {
  return malloc_usable_size(const_cast<void*>(p)) + sizeof(std::size_t);
}

// What the cap counts for a frame covers what one holds, measured, for
// payloads the string holds in itself and payloads in every length form.
TEST_F(WebSocketSessionTest, QueuedFrameOverheadCoversWhatAFrameHolds) {
  for (std::size_t size : {0, 13, 14, 27, 28, 100, 125, 126, 4000, 65535, 65536}) {
    SCOPED_TRACE(size);
    // Made as the relay makes a frame, in a block of the same layout as make_shared's.
    auto frame = std::allocate_shared<const std::string>(
        RecordingAllocator<char>(), encodeFrame(Opcode::Text, std::string(size, 'x')));
    const char* block = static_cast<const char*>(lastBlock);
    std::size_t held = 2 * sizeof(SharedFrame) + sizeof(iovec) + chunkAt(block);
    bool inBlock = frame->data() >= block && frame->data() < block + chunkAt(block);
    if (!inBlock) held += chunkAt(frame->data());
    // malloc hands out a free chunk whole when what would remain of it is
    // under its smallest chunk, so a block may be up to 16 bytes over its
    // request, as the heap happens to be.
    EXPECT_LE(held, frame->size() + kQueuedFrameOverhead + (inBlock ? 16 : 32));
  }
}

// RFC 6455 5.5.3: a pong not yet written gives way to the answer to a later
// ping, so a peer that pings and never reads holds one pong, however many.
TEST_F(WebSocketSessionTest, AnswersAFloodOfPingsWithThePongOfTheLast) {
  const std::string text = "\x81\x01t";
  Client client = open();
  client.peer->holdWrites = true;
  client.session->begin("");
  client.peer->send(clientFrame(0x89, "first"));
  settle();
  client.peer->deliver(3);  // this pong is on its way, part of it out: it stays as it is
  for (int i = 0; i < 10000; ++i) client.peer->send(clientFrame(0x89, "p" + std::to_string(i)));
  settle();
  client.session->sendFrame(std::make_shared<const std::string>(text));
  client.peer->send(clientFrame(0x89, "last"));
  settle();
  EXPECT_EQ(client.session->waitingItems(), 2u);  // one pong, then the text
  client.peer->releaseWrites();
  settle();
  // The pong keeps its place, with the payload of the last ping.
  EXPECT_EQ(client.peer->written(), std::string("\x8A\x05") + "first" + "\x8A\x04" + "last" + text);

  // A pong still counts against the cap: one that does not fit drops the reader.
  auto frame = std::make_shared<const std::string>(std::string(30, 'f'));
  Client full = open({16384, 1 << 20, frame->size() + kQueuedFrameOverhead + 4});
  full.peer->holdWrites = true;
  full.session->begin("");
  full.session->sendFrame(frame);
  settle();
  full.session->sendFrame(frame);
  full.peer->send(clientFrame(0x89, ""));
  settle();
  EXPECT_TRUE(full.peer->closed);
  EXPECT_EQ(full.recorder->closes, 1);
}

TEST_F(WebSocketSessionTest, KeepAliveClosesASilentPeerWith1000) {
  Client silent = open();
  Client answering = open();
  // This peer answers every ping the moment it arrives.
  answering.peer->onWrite = [peer = answering.peer.get()](const std::string& bytes) {
    if (bytes.find(kPing) != std::string::npos) peer->send(clientFrame(0x8A, ""));
  };
  for (Client* client : {&silent, &answering}) {
    client->session->setKeepAliveInterval(10s);
    client->session->begin("");
  }
  settle();
  EXPECT_EQ(silent.peer->written(), kPing);

  advance(9s);
  EXPECT_EQ(silent.peer->written(), kPing);  // not yet a whole interval
  advance(1s);
  EXPECT_EQ(silent.peer->written(), kPing + kClose1000);
  EXPECT_TRUE(silent.peer->closed);
  EXPECT_EQ(silent.recorder->closes, 1);

  advance(10s);
  advance(10s);
  EXPECT_FALSE(answering.peer->closed);
  EXPECT_EQ(answering.peer->written(), kPing + kPing + kPing + kPing);
  EXPECT_EQ(answering.peer->written().find('\x88'), std::string::npos);
}

// Past the closing handshake no ping goes out, so no pong answers one: a peer
// that lingers, sending pongs and text, is let go within two intervals of the
// handshake, and its text is still read.
TEST_F(WebSocketSessionTest, KeepAliveLetsGoOfAPeerThatLingersAfterTheClosingHandshake) {
  Client client = open();
  client.session->setKeepAliveInterval(10s);
  client.session->begin("");
  settle();
  advance(5s);  // the handshake comes between two pings
  client.peer->send(clientFrame(0x88, "\x03\xE8"));
  settle();
  ASSERT_TRUE(client.peer->sendShut);
  int texts = 0;
  for (int step = 0; step < 8 && !client.peer->closed; ++step) {  // 20 s, two intervals
    client.peer->send(clientFrame(0x8A, "") + clientFrame(0x81, R"({"type":"x"})"));
    ++texts;
    settle();
    advance(2500ms);
  }
  EXPECT_TRUE(client.peer->closed);
  EXPECT_EQ(client.recorder->closes, 1);
  EXPECT_EQ(client.recorder->texts.size(), static_cast<std::size_t>(texts));

  // Before the handshake any pong counts, one that answers no ping too.
  Client lively = open();
  lively.session->setKeepAliveInterval(10s);
  lively.session->begin("");
  for (int step = 0; step < 6; ++step) {
    lively.peer->send(clientFrame(0x8A, "unasked"));
    settle();
    advance(10s);
  }
  EXPECT_FALSE(lively.peer->closed);
}

TEST_F(WebSocketSessionTest, KeepAliveLetsGoOfASilentPeerWhoseWritesNeverFinish) {
  // A peer that stopped reading with a frame on its way: the ping and the
  // close frame queue behind it, and neither ever reaches it.
  Client stuck = open();
  stuck.peer->holdWrites = true;
  stuck.session->setKeepAliveInterval(10s);
  stuck.session->begin("");
  stuck.session->sendFrame(std::make_shared<const std::string>("\x81\x01x"));
  settle();
  for (int interval = 0; interval < 4; ++interval) advance(10s);
  EXPECT_TRUE(stuck.peer->closed);
  EXPECT_EQ(stuck.recorder->closes, 1);
}

TEST_F(WebSocketSessionTest, KeepAliveLetsGoOfASilentPeerWhoseCloseFrameIsOverTheCap) {
  // As above, with so much waiting that the close frame itself is over the
  // cap: the peer is dropped then and there, and nothing of it stays on the
  // clock once it is gone.
  Client stuck = open({16384, 1 << 20, 8});
  stuck.peer->holdWrites = true;
  stuck.session->setKeepAliveInterval(10s);
  stuck.session->begin("");
  settle();  // the first ping is on its way and stays there
  stuck.session->sendFrame(std::make_shared<const std::string>("\x81\x05hello"));
  advance(10s);
  EXPECT_TRUE(stuck.peer->closed);
  EXPECT_EQ(stuck.recorder->closes, 1);
  stuck.peer->releaseWrites();
  settle();
  stuck.session = {};
  advance(10s);
  advance(10s);
}

TEST_F(WebSocketSessionTest, ReadsTheSameAtEverySplitOfItsInput) {
  // A text message in two fragments with a ping between them, then another message.
  const std::string input = clientFrame(0x01, "Hel") + clientFrame(0x89, "p") +
                            clientFrame(0x80, "lo") + clientFrame(0x81, R"({"type":"x"})");
  const std::vector<std::string> texts = {"Hello", R"({"type":"x"})"};
  const std::string pong = "\x8A\x01p";

  // The first part arrives with the switch, the rest through the stream.
  for (std::size_t split = 0; split <= input.size(); ++split) {
    SCOPED_TRACE(split);
    Client client = open();
    client.session->begin(input.substr(0, split));
    client.peer->send(input.substr(split));
    settle();
    EXPECT_EQ(client.recorder->texts, texts);
    EXPECT_EQ(client.peer->written(), pong);
  }

  Client bytewise = open();
  bytewise.session->begin("");
  for (char byte : input) {
    bytewise.peer->send(std::string(1, byte));
    settle();
  }
  EXPECT_EQ(bytewise.recorder->texts, texts);
  EXPECT_EQ(bytewise.peer->written(), pong);
}

// A wake-up whose read finds nothing loses nothing: what the peer sent is
// read on the readiness that follows.
TEST_F(WebSocketSessionTest, ReadsWhatFollowsAWakeUpThatFoundNothing) {
  Client client = open();
  client.session->begin("");
  client.peer->idleWakeups = 2;
  client.peer->send(clientFrame(0x81, "hi"));
  settle();
  EXPECT_EQ(client.recorder->texts, std::vector<std::string>{"hi"});
  client.peer->idleWakeups = 1;
  client.peer->end();
  settle();
  EXPECT_TRUE(client.peer->closed);
}

TEST_F(WebSocketSessionTest, EndsOnAReadErrorOrEndMidFrame) {
  struct Case {
    const char* name;
    asio::error_code error;  // none: the peer's orderly end
    std::string written;
  };
  const Case cases[] = {
      {"reset", asio::error::connection_reset, kClose1011},
      {"end", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = open();
    client.session->begin("");
    client.peer->send(clientFrame(0x81, "half a frame").substr(0, 8));
    settle();
    if (c.error) {
      client.peer->fail(c.error);
    } else {
      client.peer->end();
    }
    settle();
    EXPECT_EQ(client.peer->written(), c.written);
    EXPECT_TRUE(client.peer->closed);
    EXPECT_EQ(client.recorder->closes, 1);
    EXPECT_TRUE(client.recorder->texts.empty());
  }
}

}  // namespace
}  // namespace halvetra
