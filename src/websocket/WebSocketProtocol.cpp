#include "websocket/WebSocketProtocol.h"

#include <algorithm>
#include <asio/error.hpp>
#include <utility>

#include "metrics/Counters.h"
#include "process/MemoryTrim.h"
#include "websocket/FrameEncoder.h"

namespace halvetra {

WebSocketProtocol::WebSocketProtocol(Connection& connection, const Limits& limits,
                                     Connection::Ticket response)
    : connection_(connection),
      maxQueuedBytes_(limits.maxQueuedBytes),
      parser_(limits.maxFrameSize),
      assembler_(*this, limits.maxMessageSize),
      response_(response) {}

WebSocketProtocol& WebSocketProtocol::open(Connection& connection, const Limits& limits,
                                           Connection::Ticket response) {
  auto owned = std::make_unique<WebSocketProtocol>(connection, limits, response);
  WebSocketProtocol& session = *owned;
  connection.setProtocol(std::move(owned));
  return session;
}

void WebSocketProtocol::begin(std::string heldBytes) {
  if (!heldBytes.empty() && !connection_.closed()) consume(heldBytes.data(), heldBytes.size());
}

// The connection owns the session: a reference to one is a reference to both.
std::shared_ptr<WebSocketSession> WebSocketProtocol::shared() {
  return {connection_.shared_from_this(), static_cast<WebSocketSession*>(this)};
}

void WebSocketProtocol::onInput(std::span<char> bytes) {
  consume(bytes.data(), bytes.size());
}

void WebSocketProtocol::onInputEnd(const std::error_code& ec) {
  if (ec == asio::error::eof) {
    connection_.close();  // the peer shut its side: nothing half-open remains
    return;
  }
  failRead();
}

// Any error but the peer's orderly end: say 1011 if we still can, then close.
void WebSocketProtocol::failRead() {
  sendClose(close_code::kInternalError);
  after(AfterWrites::Close);
  if (!connection_.writesPending()) connection_.close();
}

void WebSocketProtocol::consume(char* data, std::size_t size) {
  if (discardInput_) return;
  if (auto code = parser_.parse(data, size, assembler_)) {
    discardInput_ = true;
    if (*code == close_code::kMessageTooBig) count(Counter::MessagesTooBig);
    sendClose(*code);
  }
}

void WebSocketProtocol::onMessageTooBig() {
  discardInput_ = true;
  count(Counter::MessagesTooBig);
  sendClose(close_code::kMessageTooBig);
}

void WebSocketProtocol::onText(std::string text) {
  std::size_t held = text.capacity();
  if (handler_ && !connection_.closed()) handler_->onText(*this, std::move(text));
  trimAfterRelease(connection_.loop().context(), held);
}

void WebSocketProtocol::onBinary(std::string message) {
  count(Counter::MessagesBinary);
  trimAfterRelease(connection_.loop().context(), message.capacity());
}

// Pings and pongs go out until this side has sent its close frame: nothing
// follows that frame (RFC 6455 5.5.1), and a peer's ping then goes unanswered.
void WebSocketProtocol::onPing(std::string_view payload) {
  if (!closeSent_) queuePong(encodeFrame(Opcode::Pong, payload));
}

// Before our close frame any pong counts, asked for or not. After it the
// keep-alive sends no ping, and a peer that lingers past the closing
// handshake must not keep the connection with pongs that answer nothing.
void WebSocketProtocol::onPong() {
  if (!closeSent_ || pingSent_) awaitingPong_ = false;
}

// RFC 6455 5.5.1: answer a close with a close, echoing its code. 1005 and
// 1006 stand for "no code" and "no close frame" and are never sent: 1000 goes
// instead. Either way the sending side is shut once our close frame is
// written, not before: shutting it under a write would cut the frame short.
void WebSocketProtocol::onClose(std::optional<std::uint16_t> code) {
  if (!closeSent_) {
    std::uint16_t echo = code.value_or(close_code::kNormal);
    if (echo == close_code::kNoStatus || echo == close_code::kAbnormal) echo = close_code::kNormal;
    sendClose(echo);
  }
  after(AfterWrites::ShutdownSend);
  if (!connection_.writesPending()) connection_.shutdownSend();
}

void WebSocketProtocol::sendFrame(SharedFrame frame) {
  if (connection_.loop().inLoopThread()) {
    sendInLoop(std::move(frame));
    return;
  }
  connection_.loop().post(connection_.shared_from_this(), std::move(frame));
}

void WebSocketProtocol::onPosted(SharedBytes frame) { sendInLoop(std::move(frame)); }

// Text is dropped once this side has begun closing.
void WebSocketProtocol::sendInLoop(SharedFrame frame) {
  connection_.loop().assertInLoopThread();
  if (connection_.closed() || connection_.sendShut() || closeSent_) return;
  // The cap counts what waits behind the write in flight: a reader busy with
  // a big message is reading, not behind. A frame alone is always taken: the
  // largest message, framed, is a few bytes over the cap.
  if (connection_.waitingItems() > 0 && overCap(frame->size() + kQueuedFrameOverhead)) {
    dropSlowReader();
    return;
  }
  queueJoiningResponse(std::move(frame));
}

// A reader this far behind would hold the relay's memory for as long as it
// likes. Say 1008 if the stream takes it at once, then let it go. The frame
// goes ahead of those waiting, never ahead of a 101 still waiting.
void WebSocketProtocol::dropSlowReader() {
  count(Counter::SlowReadersDropped);
  if (connection_.queued(response_) == nullptr)
    connection_.sendNowIfIdle(encodeCloseFrame(close_code::kPolicyViolation));
  connection_.close();
}

void WebSocketProtocol::sendClose(std::uint16_t code) {
  if (connection_.closed() || closeSent_) return;
  closeSent_ = true;
  queueControl(encodeCloseFrame(code));
}

// A control frame counts against the cap like any frame.
void WebSocketProtocol::queueControl(std::string frame) {
  if (connection_.closed() || connection_.sendShut()) return;
  if (overCap(frame.size() + kQueuedFrameOverhead)) {
    dropSlowReader();
    return;
  }
  queueJoiningResponse(std::make_shared<const std::string>(std::move(frame)));
}

// RFC 6455 5.5.3: a pong not sent yet may give way to the answer to a later
// ping, in its place. One that a write has begun to take goes out as it is.
void WebSocketProtocol::queuePong(std::string frame) {
  if (connection_.closed() || connection_.sendShut()) return;
  const SharedFrame* waiting = connection_.queued(queuedPong_);
  if (waiting != nullptr && **waiting == frame) return;  // the same answer: nothing to make
  std::uint64_t freed = waiting != nullptr ? (*waiting)->size() + kQueuedFrameOverhead : 0;
  if (waitingCost() - freed + frame.size() + kQueuedFrameOverhead > maxQueuedBytes_) {
    dropSlowReader();
    return;
  }
  auto pong = std::make_shared<const std::string>(std::move(frame));
  if (waiting != nullptr) {
    connection_.replaceQueued(queuedPong_, std::move(pong));
  } else {
    queuedPong_ = connection_.queue(std::move(pong));
  }
}

// While the 101 waits unsent and last in line, the first frames behind it
// join its bytes: a fresh peer's first turn (the 101, its first ping, a
// welcome) then holds one slot, the least an idle peer's queue keeps. Only
// kMostJoinedToResponse, so a 101 the peer never takes is not copied again
// for every frame after it. Never a pong, whose ticket must name it alone.
void WebSocketProtocol::queueJoiningResponse(SharedFrame frame) {
  const SharedFrame* response = connection_.queued(response_);
  if (response == nullptr || connection_.queued(response_ + 1) != nullptr ||
      joinedToResponse_ == kMostJoinedToResponse) {
    connection_.queue(std::move(frame));
    return;
  }
  ++joinedToResponse_;
  std::string joined;
  joined.reserve((*response)->size() + frame->size());
  joined.append(**response).append(*frame);
  connection_.replaceQueued(response_, std::make_shared<const std::string>(std::move(joined)));
}

std::uint64_t WebSocketProtocol::waitingCost() const {
  return connection_.waitingBytes() + connection_.waitingItems() * std::uint64_t{kQueuedFrameOverhead};
}

void WebSocketProtocol::onDrained() {
  switch (std::exchange(afterWrites_, AfterWrites::Nothing)) {
    case AfterWrites::ShutdownSend:
      connection_.shutdownSend();
      break;
    case AfterWrites::Close:
      connection_.close();
      break;
    case AfterWrites::Nothing:
      break;
  }
}

// A later, stronger wish wins: closing outranks half-closing.
void WebSocketProtocol::after(AfterWrites action) {
  afterWrites_ = std::max(afterWrites_, action);
}

void WebSocketProtocol::setKeepAliveInterval(
    std::chrono::steady_clock::duration interval) {
  connection_.loop().assertInLoopThread();
  keepAliveInterval_ = interval;
  if (scheduled()) return;  // the check under way keeps its time
  awaitingPong_ = false;
  keepAliveStep();
}

void WebSocketProtocol::keepAliveStep() {
  if (connection_.closed() || keepAliveInterval_ == keepAliveInterval_.zero()) return;
  if (awaitingPong_) {
    // No pong within a whole interval: the peer is gone.
    count(Counter::KeepAliveCloses);
    if (closeSent_ || connection_.sendShut()) {
      connection_.close();
      return;
    }
    sendClose(close_code::kNormal);
    after(AfterWrites::Close);
    if (!connection_.writesPending()) {
      connection_.close();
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
void WebSocketProtocol::scheduleKeepAlive() {
  if (connection_.closed()) return;
  KeepAliveClock::of(connection_.loop().context()).schedule(*this, keepAliveInterval_);
}

void WebSocketProtocol::onKeepAliveDue() { keepAliveStep(); }

void WebSocketProtocol::setHandler(std::shared_ptr<Handler> handler) {
  connection_.loop().assertInLoopThread();
  if (connection_.closed()) {
    handler->onClosed(*this);
    return;
  }
  handler_ = std::move(handler);
}

void WebSocketProtocol::onClosed() {
  KeepAliveClock::cancel(*this);
  // A handler may hold this session; letting it go breaks the cycle.
  if (auto handler = std::exchange(handler_, nullptr)) handler->onClosed(*this);
}

}  // namespace halvetra
