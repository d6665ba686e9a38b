// A whole WebSocket conversation with one peer: the real session over the
// in-memory stream, driven by a script of steps decoded from the input. The
// peer sends raw bytes and frames built from fuzzed fields, holds the
// session's writes back or takes them a few bytes at a time, finds nothing on
// a wake-up, ends or breaks its side; keep-alive intervals pass; other peers'
// messages are queued to the session, against a small cap.
//
// After every step the loop runs until idle, and then:
// - everything written is the 101 (when the session had to send it) and then
//   a well-formed run of server frames, the last of which may be unfinished
//   only while a write is part way through or was cut by the close;
// - the text frames are the queued messages, in order, none left out in the
//   middle; nothing follows a close frame;
// - nothing was written after the sending side was shut;
// - the bytes waiting for the peer never exceed the cap;
// - the handler hears the end exactly when the stream closes, and once;
// - the text handed to the handler is UTF-8.
// At the end the peer goes away and takes every write: the session must end.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <asio/error.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "WebSocketWire.h"
#include "net/ConnectionTracker.h"
#include "net/EventLoop.h"
#include "support/TestStream.h"
#include "text/Utf8.h"
#include "websocket/FrameEncoder.h"
#include "websocket/KeepAliveClock.h"
#include "websocket/WebSocketSessionImpl.h"

namespace halvetra {

template class BasicWebSocketSession<TestStream>;

namespace {

using Session = BasicWebSocketSession<TestStream>;
using namespace std::chrono_literals;

constexpr auto kKeepAliveInterval = 10s;
constexpr int kMaxSteps = 200;
const std::string kSwitchResponse =
    "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\n"
    "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nconnection: upgrade\r\n\r\n";

// Says which rule broke, then aborts, which libFuzzer reports with the input.
[[noreturn]] void violated(const char* rule) {
  std::fprintf(stderr, "WebSocketConversation: %s\n", rule);
  std::abort();
}

struct Recorder : WebSocketSession::Handler {
  int closes = 0;
  void onText(WebSocketSession&, std::string&& text) override {
    if (!isValidUtf8(text)) violated("text handed on that is not UTF-8");
  }
  void onClosed(WebSocketSession&) override { ++closes; }
};

class Conversation {
 public:
  explicit Conversation(FuzzedDataProvider& in) : in_(in) {
    static constexpr std::uint64_t kFrameSizes[] = {125, 1024, 16384};
    static constexpr std::uint64_t kMessageSizes[] = {16, 1000, 65536};
    limits_ = {in.PickValueInArray(kFrameSizes), in.PickValueInArray(kMessageSizes),
               // Room for the 101 and a ping, each with what a queued frame holds.
               in.ConsumeIntegralInRange<std::uint64_t>(256 + 2 * kQueuedFrameOverhead, 4096)};
    if (in.ConsumeBool()) response_ = kSwitchResponse;  // the switch left it unwritten
    session_ =
        std::make_shared<Session>(*loop_, TestStream(peer_), limits_, tracker_->open(), response_);
    // As the relay admits a session: keep-alive and handler first, then reading.
    if (in.ConsumeBool()) session_->setKeepAliveInterval(kKeepAliveInterval);
    session_->setHandler(recorder_);
    std::string held = in.ConsumeBool() ? fuzz::fuzzedClientFrame(in) : std::string();
    session_->start(std::move(held));
    settleAndCheck();
  }

  void run() {
    for (int step = 0; step < kMaxSteps && in_.remaining_bytes() > 0; ++step) {
      this->step();
      settleAndCheck();
    }
    // The peer goes and takes whatever is still coming: nothing may stay open.
    peer_->releaseWrites();
    peer_->end();
    settleAndCheck();
    if (recorder_->closes != 1) violated("a session left open after its peer went");
  }

  // The loop's end closes whatever is still open; the handler must not hear it again.
  void finish() {
    Recorder& recorder = *recorder_;
    session_.reset();
    loop_.reset();
    if (recorder.closes != 1) violated("the end told again when the loop ended");
  }

 private:
  void step() {
    static constexpr const char* kSteps[] = {"raw bytes",
                                             "a frame",
                                             "a frame in two reads",
                                             "a burst of pings",
                                             "hold writes",
                                             "a short write",
                                             "release writes",
                                             "the peer ends",
                                             "a read failure",
                                             "keep-alive time",
                                             "messages from other peers",
                                             "writes made at once taken in part",
                                             "idle wake-ups"};
    TestPeer& peer = *peer_;
    int step = in_.ConsumeIntegralInRange(0, 12);
    fuzz::trace(kSteps[step]);
    switch (step) {
      case 0:
        peerSends(in_.ConsumeBytesAsString(in_.ConsumeIntegralInRange<std::size_t>(0, 64)));
        break;
      case 1:
        peerSends(fuzz::fuzzedClientFrame(in_));
        break;
      case 2: {  // a frame in two reads
        std::string frame = fuzz::fuzzedClientFrame(in_);
        std::size_t cut = in_.ConsumeIntegralInRange<std::size_t>(0, frame.size());
        peerSends(frame.substr(0, cut));
        settleAndCheck();
        peerSends(frame.substr(cut));
        break;
      }
      case 3: {  // pings in one burst, as a peer that never reads might send them
        int count = in_.ConsumeIntegralInRange(1, 64);
        std::string payload(in_.ConsumeIntegralInRange<std::size_t>(0, 125), 'p');
        std::string frame = encodeFrame(Opcode::Ping, payload);  // unmasked, which is accepted
        std::string burst;
        for (int i = 0; i < count; ++i) burst += frame;
        peerSends(burst);
        break;
      }
      case 4:
        peer.holdWrites = true;
        break;
      case 5:
        peer.deliver(in_.ConsumeIntegralInRange<std::size_t>(0, 300));
        break;
      case 6:
        peer.releaseWrites();
        break;
      case 7:
        peer.end();
        break;
      case 8: {
        static constexpr asio::error::basic_errors kFailures[] = {
            asio::error::connection_reset, asio::error::timed_out, asio::error::broken_pipe};
        peer.fail(in_.PickValueInArray(kFailures));
        break;
      }
      case 9: {  // keep-alive time passes: a whole interval, or part of one
        auto time = in_.ConsumeBool() ? kKeepAliveInterval : kKeepAliveInterval / 2;
        KeepAliveClock::of(loop_->context()).advance(time);
        break;
      }
      case 10: {  // other peers' messages, each encoded once as the relay does
        int count = in_.ConsumeIntegralInRange(1, 4);
        std::size_t size = in_.ConsumeIntegralInRange<std::size_t>(0, 2 * limits_.maxQueuedBytes);
        for (int i = 0; i < count; ++i) messages_.send(*session_, size);
        break;
      }
      case 11:  // or whole again
        peer.takesAtOnce = in_.ConsumeBool() ? in_.ConsumeIntegralInRange<std::size_t>(0, 300)
                                             : std::numeric_limits<std::size_t>::max();
        break;
      default:
        peer.idleWakeups += in_.ConsumeIntegralInRange(1, 3);
        break;
    }
  }

  void peerSends(std::string_view bytes) {
    fuzz::trace("  the peer sends", bytes);
    peer_->send(bytes);
  }

  void settleAndCheck() {
    fuzz::settle(loop_->context());
    check();
  }

  void check() {
    const TestPeer& peer = *peer_;
    const std::string& wire = peer.written();
    if (fuzz::tracing()) {
      fuzz::trace("  wire", wire);
      fuzz::trace("  " + std::to_string(session_->pendingBytes()) + " bytes queued" +
                  (peer.closed ? ", closed" : "") + (peer.sendShut ? ", sending side shut" : ""));
    }
    if (closedAt_ && wire.size() != *closedAt_) violated("bytes written after the close");
    if (peer.closed && !closedAt_) closedAt_ = wire.size();

    std::string_view frames = wire;
    if (!response_.empty()) {
      std::size_t prefix = std::min(wire.size(), response_.size());
      if (wire.compare(0, prefix, response_, 0, prefix) != 0) violated("the 101 not first");
      frames.remove_prefix(prefix);
    }
    fuzz::ServerFrames read = frames_.read(frames);
    if (read.fault) violated(read.fault);
    if (frames_.unfinished(frames) && !peer.partlyWritten()) violated("a frame cut short");
    for (const auto& frame : read.frames) {
      if (frame.opcode == Opcode::Ping && !frame.payload.empty()) violated("a ping with a payload");
    }
    if (const char* fault = messages_.checkTexts(read)) violated(fault);

    if (peer.refusedWrites > 0) violated("a write after the sending side was shut");
    if (!messages_.withinCap(*session_, limits_.maxQueuedBytes)) {
      violated("more bytes queued than the cap, or one frame alone");
    }
    if (recorder_->closes != (peer.closed ? 1 : 0))
      violated("the end not told once, with the close");
  }

  FuzzedDataProvider& in_;
  std::unique_ptr<EventLoop> loop_ = std::make_unique<EventLoop>(EventLoop::Runner::Caller);
  std::shared_ptr<ConnectionTracker> tracker_ = std::make_shared<ConnectionTracker>();
  std::shared_ptr<TestPeer> peer_ = std::make_shared<TestPeer>(loop_->context());
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  WebSocketSession::Limits limits_{};
  std::string response_;
  std::shared_ptr<Session> session_;
  fuzz::QueuedMessages messages_;
  fuzz::ServerFrameReader frames_;
  std::optional<std::size_t> closedAt_;
};

}  // namespace
}  // namespace halvetra

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  halvetra::Conversation conversation(in);
  conversation.run();
  conversation.finish();
  return 0;
}
