#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "net/Connection.h"
#include "websocket/FrameParser.h"
#include "websocket/KeepAliveClock.h"
#include "websocket/MessageAssembler.h"
#include "websocket/WebSocketSession.h"

namespace halvetra {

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
    2 * sizeof(SharedFrame) + sizeof(iovec) + kSharedFrameBlock + kPayloadBlockSlack;

// WebSocket on a connection, from the switch until it is closed: reads and
// checks frames, joins messages, answers pings, runs the keep-alive and the
// closing handshake, and writes what the relay sends.
class WebSocketProtocol final : public Protocol,
                                public WebSocketSession,
                                private MessageAssembler::Sink,
                                private KeepAliveClock::Entry {
 public:
  // response: the switch's 101, queued and not written yet; it leaves first.
  WebSocketProtocol(Connection& connection, const Limits& limits, Connection::Ticket response);

  // Makes a session the connection's protocol, in place of HTTP.
  static WebSocketProtocol& open(Connection& connection, const Limits& limits,
                                 Connection::Ticket response);
  // Reads what the peer sent during the switch; the rest comes as it comes.
  // Once, after the session's admission.
  void begin(std::string heldBytes);

  std::shared_ptr<WebSocketSession> shared() override;
  void sendFrame(SharedFrame frame) override;
  void setKeepAliveInterval(std::chrono::steady_clock::duration interval) override;
  void setHandler(std::shared_ptr<Handler> handler) override;

  // Bytes queued for the peer or not yet written, and those queued behind the
  // write that waits: with kQueuedFrameOverhead for each frame, at most the
  // limit's maxQueuedBytes, or one frame alone. Loop thread.
  std::uint64_t pendingBytes() const { return connection_.pendingBytes(); }
  std::uint64_t waitingBytes() const { return connection_.waitingBytes(); }
  std::size_t waitingItems() const { return connection_.waitingItems(); }
  bool closed() const { return connection_.closed(); }

 private:
  // The connection's events.
  void onInput(std::span<char> bytes) override;
  void onInputEnd(const std::error_code& ec) override;
  void onDrained() override;
  void onClosed() override;
  void onPosted(SharedBytes frame) override;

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
  void queueJoiningResponse(SharedFrame frame);
  static constexpr std::uint8_t kMostJoinedToResponse = 2;
  // What the frames queued behind the write that waits hold, each its bytes
  // and kQueuedFrameOverhead; and whether cost more would be over the cap.
  std::uint64_t waitingCost() const;
  bool overCap(std::uint64_t cost) const { return waitingCost() + cost > maxQueuedBytes_; }

  void keepAliveStep();
  void scheduleKeepAlive();
  void onKeepAliveDue() override;

  // What to do once everything queued has been written, weakest first.
  enum class AfterWrites : std::uint8_t { Nothing, ShutdownSend, Close };
  void after(AfterWrites action);

  Connection& connection_;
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
  // The pong that waits behind the write that waits, if one does: a later
  // ping's pong takes its place (RFC 6455 5.5.3), so a flood of pings holds one.
  Connection::Ticket queuedPong_ = Connection::kNoTicket;
  Connection::Ticket response_;  // the 101
  std::chrono::steady_clock::duration keepAliveInterval_{};  // zero until set

  std::shared_ptr<Handler> handler_;
};

}  // namespace halvetra
