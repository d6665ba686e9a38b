#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "net/ConnectionTracker.h"
#include "net/EventLoop.h"
#include "net/Transport.h"

namespace halvetra {

// The bytes of one queued write, shared by every connection it goes to.
using SharedBytes = std::shared_ptr<const std::string>;

class Connection;

// What a connection speaks: HTTP until an upgrade, then WebSocket. The
// connection calls it on its loop's thread, never from inside a call the
// protocol made into the connection, so a protocol sees no re-entry.
class Protocol {
 public:
  virtual ~Protocol() = default;
  // What one read brought.
  virtual void onInput(std::span<char> bytes) = 0;
  // eof, or the error that ended reading.
  virtual void onInputEnd(const std::error_code& ec) = 0;
  // Everything queued has been written.
  virtual void onDrained() {}
  // The connection has closed: let go of timers and handlers.
  virtual void onClosed() {}
  // The listener is stopping.
  virtual void onListenerStopping() {}
  // Bytes another thread handed to this connection (EventLoop::post).
  virtual void onPosted(SharedBytes bytes) { static_cast<void>(bytes); }
};

// One accepted connection, whatever it speaks and whatever carries it: reads
// on readiness into the loop's one buffer, queues writes that leave together
// at the end of the loop's turn, half-closes, and closes once, so that the
// loop and the listener let go of it. Lives on one loop; every member runs on
// its thread.
class Connection final : public LoopConnection,
                         public std::enable_shared_from_this<Connection>,
                         private TransportEvents,
                         private TurnEndTask {
 public:
  // Names a queued write for as long as it waits unwritten.
  using Ticket = std::uint64_t;
  // Names nothing: queued() finds no write for it.
  static constexpr Ticket kNoTicket = ~Ticket{0};

  Connection(EventLoop& loop, std::unique_ptr<Transport> transport,
             ConnectionTracker::Token token);
  ~Connection() override;

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  EventLoop& loop() const { return loop_; }

  // Registers with the loop and the transport and starts reading, with
  // protocol speaking; closes if the transport cannot start.
  void start(std::unique_ptr<Protocol> protocol);
  // From here on, next speaks. The one speaking now may be on the stack: it
  // is let go of at the end of the turn.
  void setProtocol(std::unique_ptr<Protocol> next);
  Protocol* protocol() const { return protocol_.get(); }

  // No reading until resumed; resuming reads again whatever came meanwhile.
  void pauseInput() { inputPaused_ = true; }
  void resumeInput();

  // Queues bytes; they leave at the end of this turn.
  Ticket queue(SharedBytes bytes);
  // The bytes ticket names while no write has taken them or begun to wait
  // for the transport with them; null otherwise.
  const SharedBytes* queued(Ticket ticket) const;
  // Puts bytes in the place of the write ticket names, which queued() finds.
  void replaceQueued(Ticket ticket, SharedBytes bytes);
  bool writesPending() const { return head_ < items_.size(); }
  // Bytes not written yet, and those that no write has begun to wait with.
  std::uint64_t pendingBytes() const { return writingBytes_ + waitingBytes_; }
  std::uint64_t waitingBytes() const { return waitingBytes_; }
  std::size_t waitingItems() const { return items_.size() - head_ - writingItems_; }

  // Best effort for a last word before a close: what the transport takes at
  // once, and only when no write waits that it would cut into.
  void sendNowIfIdle(std::string_view bytes);

  void shutdownSend();
  bool sendShut() const { return sendShut_; }
  // Closes the transport, lets the listener's stop stop waiting for it and
  // unregisters from the loop. Once; later calls do nothing.
  void close();
  bool closed() const { return closed_; }

  // The loop's calls.
  void deliverPosted(SharedBytes bytes) {
    if (!closed_) protocol_->onPosted(std::move(bytes));
  }
  void onListenerStopping() override;
  void closeNow() override { close(); }

 private:
  // The most buffers one gather write offers (the kernel's IOV_MAX is far above).
  static constexpr std::size_t kGatherLimit = 64;
  // Room for this many writes stays between writes (freeing it after every
  // write cost a tenth of the fan-out rate); room a burst left behind goes.
  static constexpr std::size_t kKeptSlots = 8;

  void onReadable() override;
  void onWritable() override;
  void atTurnEnd() override;

  void write();
  void drained();
  std::size_t placeOf(Ticket ticket) const;

  EventLoop& loop_;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<Protocol> protocol_;
  ConnectionTracker::Token token_;
  std::vector<SharedBytes> items_;  // written from head_ on
  std::uint64_t writingBytes_ = 0;  // of those a write waits for the transport with, less headWritten_
  std::uint64_t waitingBytes_ = 0;  // the others'
  Ticket first_ = 0;                // items_[0]'s ticket
  // Every idle connection carries these: the small fields together.
  std::uint32_t head_ = 0;
  std::uint32_t headWritten_ = 0;   // bytes of items_[head_] already taken
  std::uint32_t writingItems_ = 0;  // from head_, those a write waits for the transport with
  bool waitsForTransport_ = false;  // a write left bytes; onWritable goes on with them
  bool inputPaused_ = false;
  bool readPending_ = false;  // readiness came while input was paused
  bool sendShut_ = false;
  bool closed_ = false;
};

}  // namespace halvetra
