#include "websocket/ClientConnection.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cassert>
#include <utility>

#include "websocket/Frame.h"

namespace halvetra {

ClientConnection::ClientConnection(EventLoop& loop, StreamSocket socket, const Limits& limits,
                                   ConnectionTracker::Token token)
    : loop_(loop),
      socket_(std::move(socket)),
      limits_(limits),
      token_(std::move(token)),
      parser_(limits.maxFrameSize),
      assembler_(*this, limits.maxMessageSize),
      keepAliveTimer_(loop.context()) {}

void ClientConnection::start(std::string heldBytes) {
  assert(loop_.inLoopThread());
  loop_.track(shared_from_this());
  asio::error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) {
    closeCompletely();
    return;
  }
  if (!heldBytes.empty()) consume(heldBytes.data(), heldBytes.size());
  if (!closed_) doRead();
}

void ClientConnection::doRead() {
  socket_.async_wait(
      asio::socket_base::wait_read,
      [self = shared_from_this()](const asio::error_code& ec) { self->onReadable(ec); });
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
  if (textHandler_ && !closed_) textHandler_(*this, std::move(text));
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

void ClientConnection::sendText(std::string_view text) {
  std::string frame;
  frame.reserve(text.size() + 10);
  appendFrameHeader(frame, Opcode::Text, text.size());
  frame += text;
  sendFrame(std::make_shared<const std::string>(std::move(frame)));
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
  if (pendingBytes_ + frame->size() > limits_.maxQueuedBytes) {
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
  if (checkPending_) return;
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
  checkPending_ = true;
  keepAliveTimer_.expires_after(*keepAliveInterval_);
  keepAliveTimer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (ec) return;
    self->checkPending_ = false;
    self->keepAliveStep();
  });
}

void ClientConnection::setTextHandler(TextHandler handler) { textHandler_ = std::move(handler); }

void ClientConnection::addCloseHandler(CloseHandler handler) {
  if (closed_) {
    handler();
    return;
  }
  closeHandlers_.push_back(std::move(handler));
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
  keepAliveTimer_.cancel();
  socket_.close(ignored);
  token_.release();
  queued_.clear();
  pendingBytes_ = 0;
  // The handlers may hold this connection; letting them go breaks the cycle.
  textHandler_ = nullptr;
  auto handlers = std::move(closeHandlers_);
  closeHandlers_.clear();
  for (auto& handler : handlers) handler();
  loop_.untrack(this);
}

}  // namespace halvetra
