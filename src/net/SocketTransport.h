#pragma once

#include <cstdint>

#include "net/EventLoop.h"
#include "net/Poller.h"
#include "net/Transport.h"

namespace halvetra {

// A connected TCP or Unix-domain socket, non-blocking, on its loop's poller.
class SocketTransport : public Transport, private Poller::Watcher {
 public:
  // Takes fd, already non-blocking, and closes it when done.
  SocketTransport(EventLoop& loop, int fd) : fd_(fd), loop_(loop) {}
  ~SocketTransport() override;

  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;

  std::error_code start(TransportEvents& events) override;
  std::size_t readSome(std::span<char> into, std::error_code& ec) override;
  void readAgain() override { loop_.poller().readAgain(*this); }
  std::size_t writeNow(std::span<const iovec> buffers, std::error_code& ec) override;
  void shutdownSend() override;
  void close() override;

 protected:
  TransportEvents& events() { return *events_; }
  // The peer's end (or an error) has been signalled. It comes as one edge
  // with the last data: a read that takes the data must ask again for it.
  bool peerEnded() const { return peerEnded_; }

 private:
  // What the socket's readiness means for the connection; TLS reads it otherwise.
  virtual void onSocketReady(std::uint32_t events);
  void onReady(std::uint32_t events) final {
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peerEnded_ = true;
    onSocketReady(events);
  }

  // The small fields first, where they fill the watcher's padding: an idle
  // connection's transport then takes 48 bytes of the heap, not 64.
  bool peerEnded_ = false;
  bool onPoller_ = false;  // start registered it, and close must take it off
  int fd_;
  EventLoop& loop_;
  TransportEvents* events_ = nullptr;
};

// The readiness bits that a read or a write reports on.
inline constexpr std::uint32_t kReadableEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
inline constexpr std::uint32_t kWritableEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;

}  // namespace halvetra
