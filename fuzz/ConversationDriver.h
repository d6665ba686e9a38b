#pragma once

// What the conversation targets share: one connection over the in-memory
// transport, driven by a script of steps decoded from the input, the peer's
// steps that every conversation has, the rules of the transport and of a
// WebSocket session after every step, and the peer's going at the end. Each
// target adds its own steps (what the peer sends) and its own rules.

#include <fuzzer/FuzzedDataProvider.h>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "WebSocketWire.h"
#include "net/ConnectionTracker.h"
#include "net/EventLoop.h"
#include "support/TestTransport.h"
#include "text/Utf8.h"
#include "websocket/KeepAliveClock.h"
#include "websocket/WebSocketProtocol.h"

namespace halvetra::fuzz {

// With HALVETRA_FUZZ_TRACE set, a target replaying one input tells each step
// and the bytes on the wire, to see how a conversation went wrong.
inline bool tracing() {
  static const bool on = std::getenv("HALVETRA_FUZZ_TRACE") != nullptr;
  return on;
}

inline void trace(std::string_view what, std::string_view bytes = {}) {
  if (!tracing()) return;
  std::string text(what);
  if (!bytes.empty()) text += " [";
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      text += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      text += escaped;
    }
  }
  if (!bytes.empty()) text += "]";
  std::fprintf(stderr, "%s\n", text.c_str());
}

// Says which rule broke, then aborts, which libFuzzer reports with the input.
[[noreturn]] inline void violated(const char* target, const char* rule) {
  std::fprintf(stderr, "%s: %s\n", target, rule);
  std::abort();
}

// Runs what is ready on a loop driven by the target, until nothing is.
inline void settle(asio::io_context& context) {
  context.restart();
  while (context.poll() > 0) {
  }
}

// The session's handler: counts its ends, and refuses text that is not UTF-8.
struct Recorder : WebSocketSession::Handler {
  explicit Recorder(const char* targetName) : target(targetName) {}
  const char* target;
  int closes = 0;
  void onText(WebSocketSession&, std::string&& text) override {
    if (!isValidUtf8(text)) violated(target, "text handed on that is not UTF-8");
  }
  void onClosed(WebSocketSession&) override { ++closes; }
};

// One conversation with one peer. After every step the loop runs until idle,
// and then, besides the target's own rules:
// - nothing is written after the transport was closed;
// - no write was refused after the sending side was shut (refusedWrites):
//   shutting it under a write that waits cuts that write short;
// - the transport is closed at most once;
// - after a 101, what the session wrote is a well-formed run of server frames
//   (ServerFrameReader), the last unfinished only while the peer has taken
//   part of a write and not the rest (TestPeer::partlyWritten: it holds
//   writes, or the connection closed under one); no ping carries a payload;
//   the text frames are the queued messages in order;
// - what waits behind the write that waits (Connection::waitingBytes) is at
//   most the cap or one frame alone, and everything not written yet
//   (pendingBytes) at most twice that;
// - the session's handler hears its end exactly when the transport closes.
// At the end the peer sends what it still has, goes, and takes every write:
// nothing may stay open; and once the loop has ended the transport has
// closed once, and a session's end was told once.
class Conversation {
 public:
  void run() {
    for (int step = 0; step < kMaxSteps && in_.remaining_bytes() > 0; ++step) {
      this->step();
      settleAndCheck();
    }
    beforePeerGoes();
    peer_->releaseWrites();
    peer_->end();
    settleAndCheck();
    if (!peer_->closed || !tracker_->waitUntilNoneOpen(std::chrono::seconds(0)))
      violated("a connection left open after its peer went");
  }

  // The loop's end closes whatever is still open; nothing may be told again.
  void finish() {
    bool opened = session() != nullptr;
    letGo();
    loop_.reset();
    if (peer_->closes != 1) violated("the transport not closed exactly once");
    if (recorder_->closes != (opened ? 1 : 0)) violated("the session's end told again");
  }

 protected:
  static constexpr auto kKeepAliveInterval = std::chrono::seconds(10);

  // ownSteps: the names of the target's own steps, which come first in the script.
  Conversation(const char* name, FuzzedDataProvider& in, std::span<const char* const> ownSteps)
      : in_(in), recorder_(std::make_shared<Recorder>(name)), name_(name), ownSteps_(ownSteps) {}
  virtual ~Conversation() = default;

  // The target's own step, by its place among ownSteps.
  virtual void ownStep(std::size_t which) = 0;
  // The target's own rules, after every step.
  virtual void check() = 0;
  // The session, once there is one.
  virtual WebSocketProtocol* session() const = 0;
  // Drops the target's references to its connection and session.
  virtual void letGo() = 0;
  // Just before the peer goes at the end.
  virtual void beforePeerGoes() {}

  [[noreturn]] void violated(const char* rule) const { fuzz::violated(name_, rule); }

  void peerSends(std::string_view bytes) {
    trace("  the peer sends", bytes);
    peer_->send(bytes);
  }

  void settleAndCheck() {
    settle(loop_->context());
    const TestPeer& peer = *peer_;
    if (tracing()) {
      trace("  wire", peer.written());
      WebSocketProtocol* open = session();
      trace(std::string("  ") +
            (open ? std::to_string(open->pendingBytes()) + " bytes queued" : "") +
            (peer.closed ? ", closed" : "") + (peer.sendShut ? ", sending side shut" : ""));
    }
    if (closedAt_ && peer.written().size() != *closedAt_) violated("bytes written after the close");
    if (peer.closed && !closedAt_) closedAt_ = peer.written().size();
    if (peer.refusedWrites > 0) violated("a write after the sending side was shut");
    if (peer.closes > 1) violated("the transport closed more than once");
    check();
    if (const WebSocketProtocol* open = session()) {
      if (!messages_.withinCap(*open, limits_.maxQueuedBytes)) {
        violated("more bytes queued than the cap, or one frame alone");
      }
      if (recorder_->closes != (peer.closed ? 1 : 0)) {
        violated("the end not told once, with the close");
      }
    }
  }

  // The session's rules for frames, what was written after the 101.
  void checkFrames(std::string_view frames) {
    ServerFrames read = frames_.read(frames);
    if (read.fault) violated(read.fault);
    if (frames_.unfinished(frames) && !peer_->partlyWritten()) violated("a frame cut short");
    for (const auto& frame : read.frames) {
      if (frame.opcode == Opcode::Ping && !frame.payload.empty()) violated("a ping with a payload");
    }
    if (const char* fault = messages_.checkTexts(read)) violated(fault);
  }

  FuzzedDataProvider& in_;
  std::unique_ptr<EventLoop> loop_ = std::make_unique<EventLoop>(EventLoop::Runner::Caller);
  std::shared_ptr<ConnectionTracker> tracker_ = std::make_shared<ConnectionTracker>();
  std::shared_ptr<TestPeer> peer_ = std::make_shared<TestPeer>(loop_->context());
  std::shared_ptr<Recorder> recorder_;
  WebSocketSession::Limits limits_{};  // the session's, set by the target before it opens one

 private:
  static constexpr int kMaxSteps = 200;
  static constexpr const char* kPeerSteps[] = {"hold writes",
                                               "a short write",
                                               "release writes",
                                               "the peer ends",
                                               "a read failure",
                                               "keep-alive time",
                                               "messages from other peers",
                                               "writes made at once taken in part",
                                               "idle wake-ups"};

  void step() {
    std::size_t own = ownSteps_.size();
    auto which = in_.ConsumeIntegralInRange<std::size_t>(0, own + std::size(kPeerSteps) - 1);
    if (which < own) {
      trace(ownSteps_[which]);
      ownStep(which);
      return;
    }
    trace(kPeerSteps[which - own]);
    peerStep(which - own);
  }

  void peerStep(std::size_t which) {
    TestPeer& peer = *peer_;
    switch (which) {
      case 0:
        peer.holdWrites = true;
        break;
      case 1:
        peer.deliver(in_.ConsumeIntegralInRange<std::size_t>(0, 300));
        break;
      case 2:
        peer.releaseWrites();
        break;
      case 3:
        peer.end();
        break;
      case 4: {
        static constexpr asio::error::basic_errors kFailures[] = {
            asio::error::connection_reset, asio::error::timed_out, asio::error::broken_pipe};
        peer.fail(in_.PickValueInArray(kFailures));
        break;
      }
      case 5: {  // keep-alive time passes: a whole interval, or part of one
        auto time = in_.ConsumeBool() ? kKeepAliveInterval : kKeepAliveInterval / 2;
        KeepAliveClock::of(loop_->context()).advance(time);
        break;
      }
      case 6:  // other peers' messages, each encoded once as the relay does
        if (WebSocketProtocol* open = session()) {
          int count = in_.ConsumeIntegralInRange(1, 4);
          std::size_t size = in_.ConsumeIntegralInRange<std::size_t>(0, 2 * limits_.maxQueuedBytes);
          for (int i = 0; i < count; ++i) messages_.send(*open, size);
        }
        break;
      case 7:  // or whole again
        peer.takesAtOnce = in_.ConsumeBool() ? in_.ConsumeIntegralInRange<std::size_t>(0, 300)
                                             : std::numeric_limits<std::size_t>::max();
        break;
      default:
        peer.idleWakeups += in_.ConsumeIntegralInRange(1, 3);
        break;
    }
  }

  const char* name_;
  std::span<const char* const> ownSteps_;
  QueuedMessages messages_;
  ServerFrameReader frames_;
  std::optional<std::size_t> closedAt_;  // what had been written when the transport closed
};

}  // namespace halvetra::fuzz
