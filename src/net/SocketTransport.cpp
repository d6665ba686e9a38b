/*
 * Carries a connection's bytes over one non-blocking descriptor that the loop's poller watches.
 * After start registers it, readiness comes back through onSocketReady to the TransportEvents
 * given there. Reads and writes report would_block rather than wait.
 */
#include "net/SocketTransport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/error.hpp>
#include <cerrno>
#include <climits>

namespace halvetra {

namespace {

// would_block for EAGAIN, as callers compare with it.
std::error_code lastError() {
  if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
  return {errno, std::system_category()};
}

}  // namespace

SocketTransport::~SocketTransport() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code SocketTransport::start(TransportEvents& events) {
  events_ = &events;
  std::error_code ec = loop_.poller().add(fd_, *this);
  // A failed add was never counted, so close must not call remove, which would decrement
  // registered_.
  onPoller_ = !ec;
  return ec;
}

std::size_t SocketTransport::readSome(std::span<char> into, std::error_code& ec) {
  ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
  if (n > 0) {
    ec = {};
    // No new edge will announce the end, so each read that brings data asks for another turn,
    // until recv returns 0 or an error.
    if (peerEnded_) readAgain();
    return static_cast<std::size_t>(n);
  }
  ec = n == 0 ? std::error_code(asio::error::eof) : lastError();
  return 0;
}

std::size_t SocketTransport::writeNow(std::span<const iovec> buffers, std::error_code& ec) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(buffers.data());
  message.msg_iovlen = std::min<std::size_t>(buffers.size(), IOV_MAX);
  // A peer that has gone must not raise SIGPIPE.
  ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
  if (n >= 0) {
    ec = {};
    return static_cast<std::size_t>(n);
  }
  ec = lastError();
  return 0;
}

void SocketTransport::shutdownSend() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void SocketTransport::close() {
  if (fd_ < 0) return;
  if (onPoller_) loop_.poller().remove(*this);
  ::close(fd_);
  fd_ = -1;
}

void SocketTransport::onSocketReady(std::uint32_t ready) {
  if (fd_ < 0) return;
  if (ready & kReadableEvents) events_->onReadable();
  // onReadable may have closed the transport, so fd_ is checked again.
  if (fd_ >= 0 && (ready & kWritableEvents)) events_->onWritable();
}

}  // namespace halvetra
