#pragma once

// The session's definitions, for the translation units that instantiate it:
// WebSocketSession.cpp for the plain socket, tests for their own streams.

#include <algorithm>
#include <asio/post.hpp>
#include <utility>

#include "metrics/Counters.h"
#include "process/MemoryTrim.h"
#include "websocket/FrameEncoder.h"
#include "websocket/WebSocketSession.h"

namespace halvetra {

template <typename Stream>
BasicWebSocketSession<Stream>::BasicWebSocketSession(EventLoop& eventLoop, Stream stream,
                                                     const Limits& limits,
                                                     ConnectionTracker::Token token,
                                                     std::string response)
    : Base(eventLoop, std::move(stream), std::move(token)),
      maxQueuedBytes_(limits.maxQueuedBytes),
      parser_(limits.maxFrameSize),
      assembler_(*this, limits.maxMessageSize) {
  if (!response.empty()) {
    response_ = this->queueWrite(std::make_shared<const std::string>(std::move(response)));
  }
}

template <typename Stream>
std::shared_ptr<BasicWebSocketSession<Stream>> BasicWebSocketSession<Stream>::self() {
  return std::static_pointer_cast<BasicWebSocketSession>(shared_from_this());
}

template <typename Stream>
void BasicWebSocketSession<Stream>::start(std::string heldBytes) {
  if (!this->open()) return;
  if (writesPending()) this->flushAtEndOfTurn();  // an unwritten 101 leaves this turn in any case
  if (!heldBytes.empty()) consume(heldBytes.data(), heldBytes.size());
  if (!closed()) this->armRead();
}

template <typename Stream>
void BasicWebSocketSession<Stream>::onInput(std::span<char> bytes) {
  consume(bytes.data(), bytes.size());
}

template <typename Stream>
void BasicWebSocketSession<Stream>::onInputEnd(const asio::error_code& ec) {
  if (ec == asio::error::eof) {
    close();  // the peer shut its side: nothing half-open remains
    return;
  }
  failRead();
}

// Any error but the peer's orderly end: say 1011 if we still can, then close.
template <typename Stream>
void BasicWebSocketSession<Stream>::failRead() {
  sendClose(close_code::kInternalError);
  after(AfterWrites::Close);
  if (!writesPending()) close();
}

template <typename Stream>
void BasicWebSocketSession<Stream>::consume(char* data, std::size_t size) {
  if (discardInput_) return;
  if (auto code = parser_.parse(data, size, assembler_)) {
    discardInput_ = true;
    if (*code == close_code::kMessageTooBig) count(Counter::MessagesTooBig);
    sendClose(*code);
  }
}

template <typename Stream>
void BasicWebSocketSession<Stream>::onMessageTooBig() {
  discardInput_ = true;
  count(Counter::MessagesTooBig);
  sendClose(close_code::kMessageTooBig);
}

template <typename Stream>
void BasicWebSocketSession<Stream>::onText(std::string text) {
  std::size_t held = text.capacity();
  if (handler_ && !closed()) handler_->onText(*this, std::move(text));
  trimAfterRelease(loop().context(), held);
}

template <typename Stream>
void BasicWebSocketSession<Stream>::onBinary(std::string message) {
  count(Counter::MessagesBinary);
  trimAfterRelease(loop().context(), message.capacity());
}

// Pings and pongs go out until this side has sent its close frame: nothing
// follows that frame (RFC 6455 5.5.1), and a peer's ping then goes unanswered.
template <typename Stream>
void BasicWebSocketSession<Stream>::onPing(std::string_view payload) {
  if (!closeSent_) queuePong(encodeFrame(Opcode::Pong, payload));
}

// Before our close frame any pong counts, asked for or not. After it the
// keep-alive sends no ping, and a peer that lingers past the closing
// handshake must not keep the connection with pongs that answer nothing.
template <typename Stream>
void BasicWebSocketSession<Stream>::onPong() {
  if (!closeSent_ || pingSent_) awaitingPong_ = false;
}

// RFC 6455 5.5.1: answer a close with a close, echoing its code. 1005 and
// 1006 stand for "no code" and "no close frame" and are never sent: 1000 goes
// instead. Either way the sending side is shut once our close frame is
// written, not before: shutting it under a write would cut the frame short.
template <typename Stream>
void BasicWebSocketSession<Stream>::onClose(std::optional<std::uint16_t> code) {
  if (!closeSent_) {
    std::uint16_t echo = code.value_or(close_code::kNormal);
    if (echo == close_code::kNoStatus || echo == close_code::kAbnormal) echo = close_code::kNormal;
    sendClose(echo);
  }
  after(AfterWrites::ShutdownSend);
  if (!writesPending()) this->shutdownSend();
}

template <typename Stream>
void BasicWebSocketSession<Stream>::sendFrame(SharedFrame frame) {
  if (loop().inLoopThread()) {
    sendInLoop(std::move(frame));
    return;
  }
  asio::post(loop().context(), [self = self(), frame = std::move(frame)]() mutable {
    self->sendInLoop(std::move(frame));
  });
}

// Text is dropped once this side has begun closing.
template <typename Stream>
void BasicWebSocketSession<Stream>::sendInLoop(SharedFrame frame) {
  loop().assertInLoopThread();
  if (closed() || sendShut() || closeSent_) return;
  // The cap counts what waits behind the write in flight: a reader busy with
  // a big message is reading, not behind. A frame alone is always taken: the
  // largest message, framed, is a few bytes over the cap.
  if (this->waitingItems() > 0 && overCap(frame->size() + kQueuedFrameOverhead)) {
    dropSlowReader();
    return;
  }
  queueJoiningResponse(std::move(frame));
}

// A reader this far behind would hold the relay's memory for as long as it
// likes. Say 1008 if the stream takes it at once, then let it go. The frame
// goes ahead of those waiting, never ahead of a 101 still waiting.
template <typename Stream>
void BasicWebSocketSession<Stream>::dropSlowReader() {
  count(Counter::SlowReadersDropped);
  if (this->queuedItem(response_) == nullptr)
    this->sendNowIfIdle(encodeCloseFrame(close_code::kPolicyViolation));
  close();
}

template <typename Stream>
void BasicWebSocketSession<Stream>::sendClose(std::uint16_t code) {
  if (closed() || closeSent_) return;
  closeSent_ = true;
  queueControl(encodeCloseFrame(code));
}

// A control frame counts against the cap like any frame.
template <typename Stream>
void BasicWebSocketSession<Stream>::queueControl(std::string frame) {
  if (closed() || sendShut()) return;
  if (overCap(frame.size() + kQueuedFrameOverhead)) {
    dropSlowReader();
    return;
  }
  queueJoiningResponse(std::make_shared<const std::string>(std::move(frame)));
}

// RFC 6455 5.5.3: a pong not sent yet may give way to the answer to a later
// ping, in its place. One that a write has begun to take goes out as it is.
template <typename Stream>
void BasicWebSocketSession<Stream>::queuePong(std::string frame) {
  if (closed() || sendShut()) return;
  const SharedFrame* waiting = this->queuedItem(queuedPong_);
  if (waiting != nullptr && **waiting == frame) return;  // the same answer: nothing to make
  std::uint64_t freed = waiting != nullptr ? (*waiting)->size() + kQueuedFrameOverhead : 0;
  if (waitingCost() - freed + frame.size() + kQueuedFrameOverhead > maxQueuedBytes_) {
    dropSlowReader();
    return;
  }
  auto pong = std::make_shared<const std::string>(std::move(frame));
  if (waiting != nullptr) {
    this->replaceQueued(queuedPong_, std::move(pong));
  } else {
    queuedPong_ = queue(std::move(pong));
  }
}

// Frames queued within one turn of the loop leave together at its end.
template <typename Stream>
typename BasicWebSocketSession<Stream>::Base::Ticket BasicWebSocketSession<Stream>::queue(
    SharedFrame frame) {
  auto ticket = this->queueWrite(std::move(frame));
  this->flushAtEndOfTurn();
  return ticket;
}

// While the 101 waits unsent and last in line, the first frames behind it
// join its bytes: a fresh peer's first turn (the 101, its first ping, a
// welcome) then holds one slot, the least an idle peer's queue keeps. Only
// kMostJoinedToResponse, so a 101 the peer never takes is not copied again
// for every frame after it. Never a pong, whose ticket must name it alone.
template <typename Stream>
void BasicWebSocketSession<Stream>::queueJoiningResponse(SharedFrame frame) {
  const SharedFrame* response = this->queuedItem(response_);
  if (response == nullptr || this->queuedItem(response_ + 1) != nullptr ||
      joinedToResponse_ == kMostJoinedToResponse) {
    queue(std::move(frame));
    return;
  }
  ++joinedToResponse_;
  std::string joined;
  joined.reserve((*response)->size() + frame->size());
  joined.append(**response).append(*frame);
  this->replaceQueued(response_, std::make_shared<const std::string>(std::move(joined)));
  this->flushAtEndOfTurn();
}

template <typename Stream>
std::uint64_t BasicWebSocketSession<Stream>::waitingCost() const {
  return this->waitingBytes() + this->waitingItems() * std::uint64_t{kQueuedFrameOverhead};
}

template <typename Stream>
void BasicWebSocketSession<Stream>::onWritesDrained() {
  switch (std::exchange(afterWrites_, AfterWrites::Nothing)) {
    case AfterWrites::ShutdownSend:
      this->shutdownSend();
      break;
    case AfterWrites::Close:
      close();
      break;
    case AfterWrites::Nothing:
      break;
  }
}

// A later, stronger wish wins: closing outranks half-closing.
template <typename Stream>
void BasicWebSocketSession<Stream>::after(AfterWrites action) {
  afterWrites_ = std::max(afterWrites_, action);
}

template <typename Stream>
void BasicWebSocketSession<Stream>::setKeepAliveInterval(
    std::chrono::steady_clock::duration interval) {
  loop().assertInLoopThread();
  keepAliveInterval_ = interval;
  if (this->scheduled()) return;  // the check under way keeps its time
  awaitingPong_ = false;
  keepAliveStep();
}

template <typename Stream>
void BasicWebSocketSession<Stream>::keepAliveStep() {
  if (closed() || keepAliveInterval_ == keepAliveInterval_.zero()) return;
  if (awaitingPong_) {
    // No pong within a whole interval: the peer is gone.
    count(Counter::KeepAliveCloses);
    if (closeSent_ || sendShut()) {
      close();
      return;
    }
    sendClose(close_code::kNormal);
    after(AfterWrites::Close);
    if (!writesPending()) {
      close();
      return;
    }
    // The close frame waits behind writes that a peer this silent may never
    // take: one more interval, and the branch above lets it go.
    scheduleKeepAlive();
    return;
  }
  // After our close frame no ping goes out, so no pong can answer this check
  // and the next one lets the peer go: two intervals at most after the
  // closing handshake, counting the one of the last ping.
  pingSent_ = !closeSent_;
  if (pingSent_) queueControl(encodeFrame(Opcode::Ping, {}));
  awaitingPong_ = true;
  scheduleKeepAlive();
}

// Sending the ping or the close frame may have dropped the peer at the cap: a
// closed session must not stay on the clock, which would outlive it.
template <typename Stream>
void BasicWebSocketSession<Stream>::scheduleKeepAlive() {
  if (closed()) return;
  KeepAliveClock::of(loop().context()).schedule(*this, keepAliveInterval_);
}

template <typename Stream>
void BasicWebSocketSession<Stream>::onKeepAliveDue() {
  auto keep = self();  // closing may let go of the last other reference
  keepAliveStep();
}

template <typename Stream>
void BasicWebSocketSession<Stream>::setHandler(std::shared_ptr<Handler> handler) {
  loop().assertInLoopThread();
  if (closed()) {
    handler->onClosed(*this);
    return;
  }
  handler_ = std::move(handler);
}

template <typename Stream>
void BasicWebSocketSession<Stream>::goAway() {
  loop().assertInLoopThread();
}

template <typename Stream>
void BasicWebSocketSession<Stream>::closeNow() {
  loop().assertInLoopThread();
  close();
}

template <typename Stream>
void BasicWebSocketSession<Stream>::onStreamClosed() {
  KeepAliveClock::cancel(*this);
  // A handler may hold this session; letting it go breaks the cycle.
  if (auto handler = std::exchange(handler_, nullptr)) handler->onClosed(*this);
}

}  // namespace halvetra
