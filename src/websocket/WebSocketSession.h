#pragma once

#include <algorithm>
#include <asio/buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "metrics/Counters.h"
#include "net/ConnectionTracker.h"
#include "net/EventLoop.h"
#include "net/SocketStream.h"
#include "net/StreamConnection.h"
#include "websocket/FrameParser.h"
#include "websocket/KeepAliveClock.h"
#include "websocket/MessageAssembler.h"

namespace halvetra {

// The bytes of one encoded frame, shared by every session it goes to.
using SharedFrame = std::shared_ptr<const std::string>;

// The memory malloc takes for a request of n bytes, its size word included
// (glibc: one word in front, chunks a multiple of 16 and at least 32 bytes).
constexpr std::size_t mallocChunk(std::size_t n) {
  constexpr std::size_t kAlign = alignof(std::max_align_t);
  return std::max(4 * sizeof(void*), (n + sizeof(std::size_t) + kAlign - 1) / kAlign * kAlign);
}

// What a queued frame holds beyond its bytes, so that the queue's cap counts
// memory and not bytes on the wire: a queued 2-byte pong holds over a hundred
// bytes. On a 64-bit system, 144 bytes:
//   its slot in the queue, and as much again of room the queue
//   keeps as it grows by doubling                                  2 x 16
//   its entry in the gather list of the write that takes it            16
//   the one block make_shared makes: the control block (a vtable
//   pointer and two counts) and the string's header, 16 + 32,
//   as a malloc chunk                                                  64
//   the payload's own block, when the string cannot hold it in itself
//   (over 15 bytes): the string's first block is at least twice that
//   room, so a 16-byte frame takes a 48-byte chunk; a longer one
//   wastes at most its NUL, malloc's size word and its rounding        32
inline constexpr std::size_t kSharedFrameBlock =
    mallocChunk(sizeof(void*) + 2 * sizeof(int) + sizeof(std::string));
inline constexpr std::size_t kStringHoldsInItself = 15;
inline constexpr std::size_t kPayloadBlockSlack =
    std::max(mallocChunk(2 * kStringHoldsInItself + 1) - (kStringHoldsInItself + 1),
             1 + sizeof(std::size_t) + alignof(std::max_align_t) - 1);
inline constexpr std::size_t kQueuedFrameOverhead =
    2 * sizeof(SharedFrame) + sizeof(asio::const_buffer) + kSharedFrameBlock + kPayloadBlockSlack;

// One open WebSocket, server side, from the switch until it is closed: reads
// and checks frames, joins messages, answers pings, runs the keep-alive and
// the closing handshake, and writes what the relay sends. This is what the
// relay sees of it, whatever stream carries it.
//
// Lives on one event loop. sendFrame is safe to call from any thread;
// everything else runs on the loop's thread. Identity is the object itself:
// compare and hash the pointer.
class WebSocketSession : public LoopConnection,
                         public std::enable_shared_from_this<WebSocketSession> {
 public:
  // Hears a session's text messages and its end, on the session's thread. One
  // may serve many sessions: each holds one pointer to it rather than
  // handler objects of its own.
  class Handler {
   public:
    virtual ~Handler() = default;
    virtual void onText(WebSocketSession& session, std::string&& text) = 0;
    // Once, when the session has closed completely.
    virtual void onClosed(WebSocketSession& session) = 0;
  };

  struct Limits {
    std::uint64_t maxFrameSize;    // payload of one incoming frame; beyond: close 1009
    std::uint64_t maxMessageSize;  // a reassembled incoming message; beyond: close 1009
    // What waits for a slow reader, each frame's bytes and kQueuedFrameOverhead;
    // beyond: close 1008 and drop the connection.
    std::uint64_t maxQueuedBytes;
  };

  // Writes an encoded frame on the session's thread; dropped without notice
  // once the session is closing or closed. Any thread.
  virtual void sendFrame(SharedFrame frame) = 0;

  // Starts the keep-alive: the first ping goes out now, then every interval a
  // peer that has not answered the last ping is closed. The interval is
  // positive. Loop thread.
  virtual void setKeepAliveInterval(std::chrono::steady_clock::duration interval) = 0;
  // The handler, replacing the last; told at once if the session has already
  // closed. Loop thread.
  virtual void setHandler(std::shared_ptr<Handler> handler) = 0;
};

// The session over one kind of stream (SocketStream, or a test's own).
template <typename Stream>
class BasicWebSocketSession final
    : public WebSocketSession,
      public StreamConnection<BasicWebSocketSession<Stream>, Stream, SharedFrame>,
      private MessageAssembler::Sink,
      private KeepAliveClock::Entry {
  using Base = StreamConnection<BasicWebSocketSession<Stream>, Stream, SharedFrame>;
  friend Base;

 public:
  // response: the switch's 101 if it is not written yet; it leaves first.
  BasicWebSocketSession(EventLoop& eventLoop, Stream stream, const Limits& limits,
                        ConnectionTracker::Token token, std::string response);

  // Registers with the loop and reads, starting with what the peer sent
  // during the switch. Loop thread.
  void start(std::string heldBytes);

  void sendFrame(SharedFrame frame) override;
  void setKeepAliveInterval(std::chrono::steady_clock::duration interval) override;
  void setHandler(std::shared_ptr<Handler> handler) override;

  void goAway() override;  // a stopping listener leaves WebSockets alone
  void closeNow() override;

  // Bytes queued for the peer or being written, and those queued behind the
  // write in flight: with kQueuedFrameOverhead for each frame, at most the
  // limit's maxQueuedBytes, or one frame alone. Loop thread.
  using Base::pendingBytes;
  using Base::waitingBytes;
  using Base::waitingItems;

 private:
  using Base::close;
  using Base::closed;
  using Base::loop;
  using Base::sendShut;
  using Base::writesPending;

  // The stream's events.
  std::shared_ptr<BasicWebSocketSession> self();
  bool wantsInput() const { return true; }
  void onInput(std::span<char> bytes);
  void onInputEnd(const asio::error_code& ec);
  void onWritesDrained();
  void onStreamClosed();

  void consume(char* data, std::size_t size);
  void failRead();

  // What the peer sent.
  void onText(std::string text) override;
  void onBinary(std::string message) override;
  void onPing(std::string_view payload) override;
  void onPong() override;
  void onClose(std::optional<std::uint16_t> code) override;
  void onProtocolError(std::uint16_t code) override { sendClose(code); }
  void onMessageTooBig() override;

  void sendInLoop(SharedFrame frame);
  void dropSlowReader();
  void sendClose(std::uint16_t code);
  void queueControl(std::string frame);
  void queuePong(std::string frame);
  typename Base::Ticket queue(SharedFrame frame);
  void queueJoiningResponse(SharedFrame frame);
  static constexpr std::uint8_t kMostJoinedToResponse = 2;
  // What the frames queued behind the write in flight hold, each its bytes
  // and kQueuedFrameOverhead; and whether cost more would be over the cap.
  std::uint64_t waitingCost() const;
  bool overCap(std::uint64_t cost) const { return waitingCost() + cost > maxQueuedBytes_; }

  void keepAliveStep();
  void scheduleKeepAlive();
  void onKeepAliveDue() override;

  // What to do once everything queued has been written, weakest first.
  enum class AfterWrites : std::uint8_t { Nothing, ShutdownSend, Close };
  void after(AfterWrites action);

  const std::uint64_t maxQueuedBytes_;
  FrameParser parser_;
  MessageAssembler assembler_;

  // The small fields together, and tickets without std::optional's flag:
  // every idle peer carries them.
  bool closeSent_ = false;
  bool discardInput_ = false;  // after a refused frame or message nothing more is read
  bool awaitingPong_ = false;
  // The keep-alive's last ping went out: after our close frame none does, and
  // only a pong that answers one sent before it still counts.
  bool pingSent_ = false;
  AfterWrites afterWrites_ = AfterWrites::Nothing;
  std::uint8_t joinedToResponse_ = 0;  // frames queueJoiningResponse put into the 101's bytes
  // The pong that waits behind the write in flight, if one does: a later
  // ping's pong takes its place (RFC 6455 5.5.3), so a flood of pings holds one.
  typename Base::Ticket queuedPong_ = Base::kNoTicket;
  typename Base::Ticket response_ = Base::kNoTicket;  // the 101, queued by the constructor
  std::chrono::steady_clock::duration keepAliveInterval_{};  // zero until set

  std::shared_ptr<Handler> handler_;
};

// The session over a plain socket, compiled once in WebSocketSession.cpp.
extern template class BasicWebSocketSession<SocketStream>;
using SocketWebSocketSession = BasicWebSocketSession<SocketStream>;

}  // namespace halvetra
