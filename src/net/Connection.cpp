#include "net/Connection.h"

#include <algorithm>
#include <array>
#include <asio/error.hpp>

#include "process/MemoryTrim.h"

namespace halvetra {

Connection::Connection(EventLoop& loop, std::unique_ptr<Transport> transport,
                       ConnectionTracker::Token token)
    : loop_(loop), transport_(std::move(transport)), token_(std::move(token)) {}

Connection::~Connection() = default;

void Connection::start(std::unique_ptr<Protocol> protocol) {
  loop_.assertInLoopThread();
  protocol_ = std::move(protocol);
  loop_.track(shared_from_this());
  if (transport_->start(*this)) close();
}

void Connection::setProtocol(std::unique_ptr<Protocol> next) {
  loop_.retire(std::exchange(protocol_, std::move(next)));
}

void Connection::resumeInput() {
  inputPaused_ = false;
  if (std::exchange(readPending_, false) && !closed_) transport_->readAgain();
}

// One read per readiness, into the loop's buffer, handled before the next
// connection gets its turn. A read that fills the buffer may have left more,
// and the socket gives no new edge for it: the poller asks again next turn.
void Connection::onReadable() {
  if (closed_) return;
  if (inputPaused_) {
    readPending_ = true;
    return;
  }
  std::span<char> buffer = loop_.readBuffer();
  std::error_code error;
  std::size_t n = transport_->readSome(buffer, error);
  if (error == asio::error::would_block || error == asio::error::try_again ||
      (!error && n == 0)) {
    return;
  }
  if (error) {
    protocol_->onInputEnd(error);
    return;
  }
  if (n == buffer.size()) transport_->readAgain();
  protocol_->onInput(buffer.first(n));
}

void Connection::onWritable() {
  if (closed_ || !waitsForTransport_) return;
  write();
}

Connection::Ticket Connection::queue(SharedBytes bytes) {
  waitingBytes_ += bytes->size();
  items_.push_back(std::move(bytes));
  if (!waitsForTransport_) loop_.atTurnEnd(*this);
  return first_ + items_.size() - 1;
}

std::size_t Connection::placeOf(Ticket ticket) const {
  std::size_t from = head_ + writingItems_;
  if (ticket < first_ + from || ticket - first_ >= items_.size()) return items_.size();
  return static_cast<std::size_t>(ticket - first_);
}

const SharedBytes* Connection::queued(Ticket ticket) const {
  std::size_t at = placeOf(ticket);
  return at < items_.size() ? &items_[at] : nullptr;
}

void Connection::replaceQueued(Ticket ticket, SharedBytes bytes) {
  SharedBytes& slot = items_[placeOf(ticket)];
  waitingBytes_ = waitingBytes_ - slot->size() + bytes->size();
  slot = std::move(bytes);
}

void Connection::atTurnEnd() {
  if (closed_) return;
  if (!waitsForTransport_ && writesPending()) write();
}

// Nothing of this connection's protocol is on the stack here, so the
// protocol may hear at once what the write brought.
void Connection::write() {
  std::uint64_t left = writingBytes_ + waitingBytes_;
  std::size_t released = 0;
  bool full = false;  // the transport took less than it was offered
  std::size_t offeredEnd = head_;  // past the last write offered to the transport
  std::uint64_t unwritten = 0;     // what of it the transport did not take
  while (head_ < items_.size() && !full) {
    std::array<iovec, kGatherLimit> buffers;
    std::size_t count = std::min(items_.size() - head_, buffers.size());
    // A write that waits goes on with its own bytes alone: what queued behind
    // it stays behind, where the cap of what waits holds it.
    if (writingItems_ > 0) count = std::min<std::size_t>(count, writingItems_);
    std::size_t offered = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& bytes = *items_[head_ + i];
      std::size_t skip = i == 0 ? headWritten_ : 0;
      buffers[i] = {const_cast<char*>(bytes.data()) + skip, bytes.size() - skip};
      offered += buffers[i].iov_len;
    }
    std::error_code ec;
    std::size_t taken = transport_->writeNow(std::span(buffers.data(), count), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      close();  // the peer is gone or broken
      return;
    }
    full = taken < offered;
    left -= taken;
    offeredEnd = head_ + count;
    unwritten = offered - taken;
    // Past what was taken, freeing each write that went whole.
    while (head_ < items_.size()) {
      std::size_t rest = items_[head_]->size() - headWritten_;
      if (taken < rest) break;
      taken -= rest;
      released += items_[head_]->size();
      items_[head_].reset();
      ++head_;
      headWritten_ = 0;
      if (writingItems_ > 0) --writingItems_;
    }
    headWritten_ += static_cast<std::uint32_t>(taken);  // less than one write
  }
  trimAfterRelease(loop_.context(), released);
  if (head_ == items_.size()) {
    first_ += items_.size();
    items_.clear();
    head_ = headWritten_ = writingItems_ = 0;
    writingBytes_ = waitingBytes_ = 0;
    waitsForTransport_ = false;
    drained();
    return;
  }
  // What the transport was offered waits for it; the rest, and what queues
  // meanwhile, waits behind it.
  waitsForTransport_ = true;
  writingItems_ = static_cast<std::uint32_t>(offeredEnd - head_);
  writingBytes_ = unwritten;
  waitingBytes_ = left - unwritten;
  if (head_ > kKeptSlots && head_ * 2 > items_.size()) {
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    first_ += head_;
    head_ = 0;
  }
}

// Everything is out: room a burst left behind goes.
void Connection::drained() {
  if (items_.capacity() > kKeptSlots) items_ = {};
  protocol_->onDrained();
}

void Connection::sendNowIfIdle(std::string_view bytes) {
  if (closed_ || waitsForTransport_) return;
  iovec buffer{const_cast<char*>(bytes.data()), bytes.size()};
  std::error_code ignored;
  transport_->writeNow(std::span(&buffer, 1), ignored);
}

void Connection::shutdownSend() {
  if (closed_ || sendShut_) return;
  sendShut_ = true;
  transport_->shutdownSend();
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  transport_->close();
  token_.release();
  first_ += items_.size();
  items_.clear();
  head_ = headWritten_ = writingItems_ = 0;
  trimAfterRelease(loop_.context(),
                   std::exchange(writingBytes_, 0) + std::exchange(waitingBytes_, 0));
  protocol_->onClosed();
  loop_.untrack(this);  // let go of at the end of the turn
}

void Connection::onListenerStopping() {
  if (!closed_) protocol_->onListenerStopping();
}

}  // namespace halvetra
