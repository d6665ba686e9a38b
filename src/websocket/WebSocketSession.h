#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace halvetra {

// The bytes of one encoded frame, shared by every session it goes to.
using SharedFrame = std::shared_ptr<const std::string>;

// One open WebSocket, server side, from the switch until it is closed, as the
// relay sees it, whatever carries it.
//
// Lives on one event loop. sendFrame is safe to call from any thread;
// everything else runs on the loop's thread. Identity is the object itself:
// compare and hash the pointer.
class WebSocketSession {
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

  // A reference that keeps the session alive, as long as it is held.
  virtual std::shared_ptr<WebSocketSession> shared() = 0;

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

 protected:
  ~WebSocketSession() = default;
};

}  // namespace halvetra
