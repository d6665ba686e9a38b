#include "websocket/ClientConnection.h"

#include <algorithm>
#include <asio/bind_allocator.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cassert>
#include <utility>

#include "websocket/Frame.h"

namespace halvetra {
namespace {

// The plain heap, for an operation that stays pending a long time. With the
// default, asio may hand it a recycled block sized for an earlier, larger
// operation (the handshake's write), and every idle connection would keep
// that whole block.
template <typename T>
struct ExactSizeAllocator {
  using value_type = T;
  ExactSizeAllocator() = default;
  template <typename U>
  ExactSizeAllocator(const ExactSizeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) { std::allocator<T>{}.deallocate(p, n); }
  friend bool operator==(const ExactSizeAllocator&, const ExactSizeAllocator&) { return true; }
};

}  // namespace

ClientConnection::ClientConnection(EventLoop& loop, StreamSocket socket, const Limits& limits,
                                   ConnectionTracker::Token token, std::string response)
    : loop_(loop),
      socket_(std::move(socket)),
      maxQueuedBytes_(limits.maxQueuedBytes),
      token_(std::move(token)),
      parser_(limits.maxFrameSize),
      assembler_(*this, limits.maxMessageSize) {
  if (response.empty()) return;
  pendingBytes_ = response.size();
  queued_.push_back(std::make_shared<const std::string>(std::move(response)));
}

void ClientConnection::start(std::string heldBytes) {
  assert(loop_.inLoopThread());
  loop_.track(shared_from_this());
  asio::error_code ec;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);  // HTTP reading set it already
  if (ec) {
    closeCompletely();
    return;
  }
  if (!queued_.empty()) flushAtEndOfTurn();  // an unwritten 101 leaves this turn in any case
  if (!heldBytes.empty()) consume(heldBytes.data(), heldBytes.size());
  if (!closed_) doRead();
}

void ClientConnection::doRead() {
  socket_.async_wait(asio::socket_base::wait_read,
                     asio::bind_allocator(ExactSizeAllocator<void>{},
                                          [self = shared_from_this()](const asio::error_code& ec) {
                                            self->onReadable(ec);
                                          }));
}

// One read per readiness event, into the loop's buffer, handled before the
// next connection of the loop gets its turn.
void ClientConnection::onReadable(const asio::error_code& ec) {
  if (closed_) return;
  if (ec) {
    failRead();
    return;
  }
  auto [data, readError] = readOnce(socket_, loop_);
  if (!readError && data.empty()) {
    doRead();
    return;
  }
  if (readError == asio::error::eof) {
    closeCompletely();  // the peer shut its side: nothing half-open remains
    return;
  }
  if (readError) {
    failRead();
    return;
  }
  consume(data.data(), data.size());
  if (!closed_) doRead();
}

// Any error but the peer's orderly end: say 1011 if we still can, then close.
void ClientConnection::failRead() {
  sendClose(close_code::kInternalError);
  after(AfterWrites::Close);
  if (!writesPending()) closeCompletely();
}

void ClientConnection::consume(char* data, std::size_t size) {
  if (discardInput_) return;
  if (auto code = parser_.parse(data, size, assembler_)) {
    discardInput_ = true;
    sendClose(*code);
  }
}

void ClientConnection::onMessageTooBig() {
  discardInput_ = true;
  sendClose(close_code::kMessageTooBig);
}

void ClientConnection::onText(std::string text) {
  if (handler_ && !closed_) handler_->onText(*this, std::move(text));
}

void ClientConnection::onPing(std::string_view payload) {
  sendControl(encodeFrame(Opcode::Pong, payload));
}

void ClientConnection::onClose(std::optional<std::uint16_t> code) {
  if (closeSent_) {
    shutdownSend();
    return;
  }
  sendClose(code.value_or(close_code::kNoStatus));
  after(AfterWrites::ShutdownSend);
  if (!writesPending()) shutdownSend();
}

void ClientConnection::sendFrame(Frame frame) {
  if (loop_.inLoopThread()) {
    sendInLoop(std::move(frame));
    return;
  }
  asio::post(loop_.context(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
    self->sendInLoop(std::move(frame));
  });
}

// Text is dropped once this side has begun closing.
void ClientConnection::sendInLoop(Frame frame) {
  assert(loop_.inLoopThread());
  if (closed_ || sendShut_ || closeSent_) return;
  if (pendingBytes_ + frame->size() > maxQueuedBytes_) {
    dropSlowReader();
    return;
  }
  queue(std::move(frame));
}

// A reader this far behind would hold the relay's memory for as long as it
// likes. Say 1008 if the socket takes it at once, then let it go.
void ClientConnection::dropSlowReader() {
  if (writing_.empty()) {
    std::string frame = encodeCloseFrame(close_code::kPolicyViolation);
    asio::error_code ignored;
    socket_.send(asio::buffer(frame), 0, ignored);
  }
  closeCompletely();
}

// Pings, pongs and close frames still go out while closing, until the sending side is shut.
void ClientConnection::sendControl(std::string frame) {
  if (closed_ || sendShut_) return;
  queue(std::make_shared<const std::string>(std::move(frame)));
}

void ClientConnection::sendClose(std::uint16_t code) {
  if (closed_ || closeSent_) return;
  closeSent_ = true;
  sendControl(encodeCloseFrame(code));
}

// Frames queued within one turn of the loop leave together at its end; a
// write in flight takes what queued behind it as soon as it completes.
void ClientConnection::queue(Frame frame) {
  pendingBytes_ += frame->size();
  queued_.push_back(std::move(frame));
  flushAtEndOfTurn();
}

void ClientConnection::flushAtEndOfTurn() {
  if (!writing_.empty() || flushPosted_) return;
  flushPosted_ = true;
  asio::post(loop_.context(), [self = shared_from_this()] {
    self->flushPosted_ = false;
    if (!self->closed_ && self->writing_.empty() && !self->queued_.empty()) self->doWrite();
  });
}

// Everything queued leaves in one gather write; what queues meanwhile goes next.
void ClientConnection::doWrite() {
  writing_.swap(queued_);
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(writing_.size());
  for (const auto& frame : writing_) buffers.push_back(asio::buffer(*frame));
  asio::async_write(
      socket_, buffers,
      [self = shared_from_this()](const asio::error_code& ec, std::size_t) { self->onWrite(ec); });
}

void ClientConnection::onWrite(const asio::error_code& ec) {
  for (const auto& frame : writing_) pendingBytes_ -= frame->size();
  writing_.clear();
  if (closed_) return;
  if (ec) {
    closeCompletely();  // the peer is gone or broken
    return;
  }
  if (!queued_.empty()) {
    doWrite();
    return;
  }
  // Nothing more to send. Room for a few frames stays (freeing it after every
  // write cost a tenth of the fan-out rate); room a burst left behind goes.
  if (writing_.capacity() > kKeptFrameSlots) writing_ = {};
  if (queued_.capacity() > kKeptFrameSlots) queued_ = {};
  switch (std::exchange(afterWrites_, AfterWrites::Nothing)) {
    case AfterWrites::ShutdownSend:
      shutdownSend();
      break;
    case AfterWrites::Close:
      closeCompletely();
      break;
    case AfterWrites::Nothing:
      break;
  }
}

// A later, stronger wish wins: closing outranks half-closing.
void ClientConnection::after(AfterWrites action) { afterWrites_ = std::max(afterWrites_, action); }

void ClientConnection::setKeepAliveInterval(std::chrono::steady_clock::duration interval) {
  assert(loop_.inLoopThread());
  keepAliveInterval_ = interval;
  if (scheduled()) return;  // the check under way keeps its time
  awaitingPong_ = false;
  keepAliveStep();
}

void ClientConnection::keepAliveStep() {
  if (closed_ || !keepAliveInterval_) return;
  if (awaitingPong_) {
    // No pong within a whole interval: the peer is gone.
    if (closeSent_ || sendShut_) {
      closeCompletely();
      return;
    }
    sendClose(close_code::kAbnormal);
    after(AfterWrites::Close);
    if (!writesPending()) closeCompletely();
    return;
  }
  sendControl(encodeFrame(Opcode::Ping, {}));
  awaitingPong_ = true;
  KeepAliveClock::of(loop_.context()).schedule(*this, *keepAliveInterval_);
}

void ClientConnection::onKeepAliveDue() {
  auto self = shared_from_this();  // closing may let go of the last other reference
  keepAliveStep();
}

void ClientConnection::setHandler(std::shared_ptr<Handler> handler) {
  if (closed_) {
    handler->onClosed(*this);
    return;
  }
  handler_ = std::move(handler);
}

void ClientConnection::shutdownSend() {
  if (closed_ || sendShut_) return;
  sendShut_ = true;
  asio::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
}

void ClientConnection::closeCompletely() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ignored;
  KeepAliveClock::cancel(*this);
  socket_.close(ignored);
  token_.release();
  queued_.clear();
  pendingBytes_ = 0;
  // A handler may hold this connection; letting it go breaks the cycle.
  if (auto handler = std::exchange(handler_, nullptr)) handler->onClosed(*this);
  loop_.untrack(this);
}

}  // namespace halvetra
