#pragma once

#include <algorithm>
#include <array>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/ConnectionTracker.h"
#include "net/EventLoop.h"
#include "process/MemoryTrim.h"

namespace halvetra {

// The bytes of a queued item: a string of its own, or one that many
// connections share.
inline std::string_view bytesOf(const std::string& item) { return item; }
inline std::string_view bytesOf(const std::shared_ptr<const std::string>& item) { return *item; }

// What every connection does with its stream, written once for every protocol
// and every kind of stream: read on readiness into the loop's buffer, queue
// writes that leave together in gather writes, half-close, and close so that
// the loop and the listener let go of it.
//
// Derived is the protocol on top (CRTP, so no call here is virtual). It is a
// LoopConnection and provides, for this class only:
//   std::shared_ptr<Derived> self();         keeps it alive in pending handlers
//   bool wantsInput() const;                 false: reading stops
//   void onInput(std::span<char> bytes);     what one read brought
//   void onInputEnd(const asio::error_code&);  eof, or the error that ended reading
//   void onWritesDrained();                  a write went through and nothing is queued
//   void onStreamClosed();                   closing: let go of timers and handlers
// Stream is SocketStream or anything with the same members.
//
// Lives on one event loop; every member runs on its thread.
template <typename Derived, typename Stream, typename Item>
class StreamConnection {
 public:
  EventLoop& loop() const { return loop_; }

 protected:
  StreamConnection(EventLoop& loop, Stream stream, ConnectionTracker::Token token)
      : loop_(loop), stream_(std::move(stream)), token_(std::move(token)) {}
  ~StreamConnection() = default;

  // Registers with the loop and makes the stream non-blocking; closes and
  // returns false if it cannot be.
  bool open() {
    loop_.assertInLoopThread();
    loop_.track(derived().self());
    if (stream_.makeNonBlocking()) {
      close();
      return false;
    }
    return true;
  }

  void armRead() {
    stream_.asyncWaitReadable(
        [self = derived().self()](const asio::error_code& ec) { self->readable(ec); });
  }

  // Names a queued item for as long as it waits behind the write in flight.
  using Ticket = std::uint64_t;
  // Names nothing: queuedItem() finds no item for it.
  static constexpr Ticket kNoTicket = ~Ticket{0};

  // Queues bytes; they leave with the next flush.
  Ticket queueWrite(Item item) {
    queuedBytes_ += bytesOf(item).size();
    queued_.push_back(std::move(item));
    return left_ + queued_.size() - 1;
  }
  // The item ticket names while it still waits, no write having taken any of
  // it; null once it has left the queue.
  const Item* queuedItem(Ticket ticket) const {
    std::size_t at = placeOf(ticket);
    return at < queued_.size() ? &queued_[at] : nullptr;
  }
  // Puts item in the place of the one ticket names, which still waits.
  void replaceQueued(Ticket ticket, Item item) {
    Item& slot = queued_[placeOf(ticket)];
    queuedBytes_ = queuedBytes_ - bytesOf(slot).size() + bytesOf(item).size();
    slot = std::move(item);
  }
  // Writes what is queued now, unless a write is in flight: that one takes
  // what queued behind it as soon as it completes.
  void flushNow() {
    if (writing_.empty() && !queued_.empty()) startWrite();
  }
  // The same at the end of this turn of the loop, so that what queues within
  // the turn leaves in one write. Nothing waits longer than the turn.
  void flushAtEndOfTurn() {
    if (!writing_.empty() || flushPosted_) return;
    flushPosted_ = true;
    asio::post(loop_.context(), [self = derived().self()] {
      self->flushPosted_ = false;
      if (!self->closed_) self->flushFromTurnEnd();
    });
  }
  bool writeInFlight() const { return !writing_.empty(); }
  bool writesPending() const { return !writing_.empty() || !queued_.empty(); }
  // Bytes queued or being written.
  std::uint64_t pendingBytes() const { return queuedBytes_ + writingBytes_; }
  // Bytes queued behind the write in flight, and how many items hold them.
  std::uint64_t waitingBytes() const { return queuedBytes_; }
  std::size_t waitingItems() const { return queued_.size(); }

  // Best effort for a last word before a close: what the stream takes at
  // once, and only when no write is in flight that it would cut into.
  void sendNowIfIdle(std::string_view bytes) {
    if (writing_.empty()) stream_.sendNow(bytes);
  }

  void shutdownSend() {
    if (closed_ || sendShut_) return;
    sendShut_ = true;
    stream_.shutdownSend();
  }
  bool sendShut() const { return sendShut_; }

  // Closes the stream, lets the listener's stop stop waiting for it and
  // unregisters from the loop. Once; later calls do nothing.
  void close() {
    if (closed_) return;
    closed_ = true;
    stream_.close();
    token_.release();
    left_ += queued_.size();
    queued_.clear();
    trimAfterRelease(loop_.context(),
                     std::exchange(queuedBytes_, 0) + std::exchange(writingBytes_, 0));
    derived().onStreamClosed();
    loop_.untrack(&derived());  // may drop the last reference but one: handlers hold self
  }
  bool closed() const { return closed_; }

  // Gives the stream and the token to a new owner on the same loop, without
  // closing either. This connection counts as closed from here on. Only with
  // no write in flight: a write over TLS goes on from the stream's place.
  struct Released {
    Stream stream;
    ConnectionTracker::Token token;
  };
  Released release() {
    closed_ = true;
    Released out{std::move(stream_), std::move(token_)};
    derived().onStreamClosed();
    loop_.untrack(&derived());
    return out;
  }

 private:
  // The most buffers one gather write takes (the kernel's IOV_MAX is far above).
  static constexpr std::size_t kGatherLimit = 64;

  // Room for this many items stays between writes (freeing it after every
  // write cost a tenth of the fan-out rate); room a burst left behind goes.
  static constexpr std::size_t kKeptSlots = 8;

  // Where the item ticket names waits in queued_; past its end once it has left.
  std::size_t placeOf(Ticket ticket) const {
    if (ticket < left_ || ticket - left_ >= queued_.size()) return queued_.size();
    return static_cast<std::size_t>(ticket - left_);
  }

  Derived& derived() { return static_cast<Derived&>(*this); }
  const Derived& derived() const { return static_cast<const Derived&>(*this); }

  // One read per readiness event, handled before the next connection of this
  // loop gets its turn.
  void readable(const asio::error_code& ec) {
    if (closed_ || !derived().wantsInput()) return;
    if (ec) {
      derived().onInputEnd(ec);
      return;
    }
    std::span<char> buffer = loop_.readBuffer();
    asio::error_code error;
    std::size_t n = stream_.readSome(buffer, error);
    // Nothing there after all: wait again.
    if (error == asio::error::would_block || error == asio::error::try_again ||
        (!error && n == 0)) {
      armRead();
      return;
    }
    if (error) {
      derived().onInputEnd(error);
      return;
    }
    derived().onInput(buffer.first(n));
    if (!closed_ && derived().wantsInput()) armRead();
  }

  // Nothing of this connection's is on the stack here, so a write may finish
  // in place: what the stream takes at once costs one system call and no
  // pending operation. Only what it leaves waits for the socket.
  void flushFromTurnEnd() {
    if (!writing_.empty() || queued_.empty()) return;
    std::array<asio::const_buffer, kGatherLimit> buffers;
    std::size_t count = std::min(queued_.size(), buffers.size());
    for (std::size_t i = 0; i < count; ++i) {
      std::string_view bytes = bytesOf(queued_[i]);
      buffers[i] = asio::buffer(bytes.data(), bytes.size());
    }
    asio::error_code ec;
    std::size_t taken = stream_.writeNow(std::span(buffers.data(), count), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      close();  // the peer is gone or broken
      return;
    }
    queuedBytes_ -= taken;
    if (queuedBytes_ == 0) {
      left_ += queued_.size();
      queued_.clear();
      trimAfterRelease(loop_.context(), taken);
      drained();
      return;
    }
    // The rest goes the usual way, from where the stream stopped.
    std::size_t whole = 0;
    std::size_t released = 0;
    for (; bytesOf(queued_[whole]).size() <= taken - released; ++whole)
      released += bytesOf(queued_[whole]).size();
    queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(whole));
    left_ += whole;
    trimAfterRelease(loop_.context(), released);
    startWrite(taken - released);
  }

  // Everything queued leaves in one gather write; what queues meanwhile goes
  // next. skip: bytes of the first item already written.
  void startWrite(std::size_t skip = 0) {
    writing_.swap(queued_);
    left_ += writing_.size();
    writingBytes_ = std::exchange(queuedBytes_, 0);
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(writing_.size());
    for (const auto& item : writing_) {
      std::string_view bytes = bytesOf(item).substr(std::exchange(skip, 0));
      buffers.push_back(asio::buffer(bytes.data(), bytes.size()));
    }
    stream_.asyncWrite(buffers, [self = derived().self()](const asio::error_code& ec, std::size_t) {
      self->written(ec);
    });
  }

  void written(const asio::error_code& ec) {
    if (closed_) {
      writing_.clear();
      return;
    }
    writing_.clear();
    trimAfterRelease(loop_.context(), std::exchange(writingBytes_, 0));
    if (ec) {
      close();  // the peer is gone or broken
      return;
    }
    if (!queued_.empty()) {
      startWrite();
      return;
    }
    drained();
  }

  // Everything is out, whichever way it went: room a burst left behind goes.
  void drained() {
    if (writing_.capacity() > kKeptSlots) writing_ = {};
    if (queued_.capacity() > kKeptSlots) queued_ = {};
    derived().onWritesDrained();
  }

  EventLoop& loop_;
  Stream stream_;
  ConnectionTracker::Token token_;
  std::vector<Item> queued_;
  std::vector<Item> writing_;
  std::uint64_t queuedBytes_ = 0;   // in queued_
  std::uint64_t writingBytes_ = 0;  // in writing_
  Ticket left_ = 0;                 // items that have left queued_ so far: queued_[0]'s ticket
  bool closed_ = false;
  bool sendShut_ = false;
  bool flushPosted_ = false;
};

}  // namespace halvetra
