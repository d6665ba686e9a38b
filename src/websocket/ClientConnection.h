#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/ConnectionTracker.h"
#include "http/EventLoop.h"
#include "http/HttpConnection.h"
#include "websocket/FrameParser.h"
#include "websocket/KeepAliveClock.h"
#include "websocket/MessageAssembler.h"

namespace halvetra {

// One open WebSocket, server side, from the switch until it is closed: reads
// and checks frames, joins messages, answers pings, runs the keep-alive and
// the closing handshake, and writes what the relay sends.
//
// Lives on one event loop. sendFrame is safe to call from any thread;
// everything else runs on the loop's thread. Identity is the object itself:
// compare and hash the pointer.
class ClientConnection : public LoopConnection,
                         public std::enable_shared_from_this<ClientConnection>,
                         private MessageAssembler::Sink,
                         private KeepAliveClock::Entry {
 public:
  // Hears a connection's text messages and its end, on the connection's
  // thread. One may serve many connections: each holds one pointer to it
  // rather than handler objects of its own.
  class Handler {
   public:
    virtual ~Handler() = default;
    virtual void onText(ClientConnection& connection, std::string&& text) = 0;
    // Once, when the connection has closed completely.
    virtual void onClosed(ClientConnection& connection) = 0;
  };
  using Frame = std::shared_ptr<const std::string>;

  struct Limits {
    std::uint64_t maxFrameSize;    // payload of one incoming frame; beyond: close 1009
    std::uint64_t maxMessageSize;  // a reassembled incoming message; beyond: close 1009
    // Outgoing bytes waiting for a slow reader; beyond: close 1008 and drop the connection.
    std::uint64_t maxQueuedBytes;
  };

  // response: the switch's 101 if it is not written yet; it leaves first.
  ClientConnection(EventLoop& loop, StreamSocket socket, const Limits& limits,
                   ConnectionTracker::Token token, std::string response);

  // Registers with the loop and reads, starting with what the peer sent
  // during the switch. Loop thread.
  void start(std::string heldBytes);

  // Writes an encoded frame, which may be shared by many recipients, on the
  // connection's thread; dropped without notice once the connection is
  // closing or closed. Any thread.
  void sendFrame(Frame frame);

  // Starts the keep-alive: the first ping goes out now, then every interval a
  // peer that has not answered the last ping is closed. Loop thread.
  void setKeepAliveInterval(std::chrono::steady_clock::duration interval);
  // The handler, replacing the last; told at once if the connection has
  // already closed. Loop thread.
  void setHandler(std::shared_ptr<Handler> handler);

  void goAway() override {}  // a stopping listener leaves WebSockets alone
  void closeNow() override { closeCompletely(); }

 private:
  void doRead();
  void onReadable(const asio::error_code& ec);
  void consume(char* data, std::size_t size);
  void failRead();

  void onText(std::string text) override;
  void onBinary(std::string) override {}
  void onPing(std::string_view payload) override;
  void onPong() override { awaitingPong_ = false; }
  void onClose(std::optional<std::uint16_t> code) override;
  void onProtocolError(std::uint16_t code) override { sendClose(code); }
  void onMessageTooBig() override;

  void sendInLoop(Frame frame);
  void dropSlowReader();
  void sendControl(std::string frame);
  void sendClose(std::uint16_t code);
  void queue(Frame frame);
  void flushAtEndOfTurn();
  void doWrite();
  bool writesPending() const { return !writing_.empty() || !queued_.empty(); }
  void onWrite(const asio::error_code& ec);

  void keepAliveStep();
  void onKeepAliveDue() override;
  void shutdownSend();
  void closeCompletely();

  // What to do once everything queued has been written, weakest first.
  enum class AfterWrites { Nothing, ShutdownSend, Close };
  void after(AfterWrites action);

  EventLoop& loop_;
  StreamSocket socket_;
  const std::uint64_t maxQueuedBytes_;
  ConnectionTracker::Token token_;
  FrameParser parser_;
  MessageAssembler assembler_;

  bool closeSent_ = false;
  bool sendShut_ = false;
  bool closed_ = false;
  bool discardInput_ = false;  // after a refused frame or message nothing more is read
  AfterWrites afterWrites_ = AfterWrites::Nothing;

  std::optional<std::chrono::steady_clock::duration> keepAliveInterval_;
  bool awaitingPong_ = false;

  std::shared_ptr<Handler> handler_;

  static constexpr std::size_t kKeptFrameSlots = 8;
  bool flushPosted_ = false;
  std::vector<Frame> queued_;
  std::vector<Frame> writing_;
  std::uint64_t pendingBytes_ = 0;  // in queued_ and writing_
};

}  // namespace halvetra
