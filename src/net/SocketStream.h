#pragma once

#include <asio/bind_allocator.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace halvetra {

// TCP and Unix-domain connections alike, bound to the loop's own executor
// type: a polymorphic executor would make the socket and every pending
// operation on it larger.
using StreamSocket =
    asio::basic_stream_socket<asio::generic::stream_protocol, asio::io_context::executor_type>;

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

// A connected socket as StreamConnection drives it: wait until readable, read
// what is there without blocking, write a gather list. This is the seam where
// an encrypted stream or an in-memory test stream takes the socket's place;
// each provides the same members.
//
// Readiness first, then a read into the loop's one buffer: a connection that
// waits holds no buffer of its own.
class SocketStream {
 public:
  explicit SocketStream(StreamSocket socket) : socket_(std::move(socket)) {}

  // Calls handler(error_code) once the socket has something to read (or has failed).
  template <typename Handler>
  void asyncWaitReadable(Handler&& handler) {
    socket_.async_wait(asio::socket_base::wait_read,
                       asio::bind_allocator(ExactSizeAllocator<void>{},
                                            std::forward<Handler>(handler)));
  }

  // What is there now, up to into's size. would_block when nothing is; eof
  // once the peer has shut its side.
  std::size_t readSome(std::span<char> into, asio::error_code& ec) {
    return socket_.read_some(asio::buffer(into.data(), into.size()), ec);
  }

  // Writes every buffer whole, then calls handler(error_code, bytes).
  template <typename Handler>
  void asyncWrite(const std::vector<asio::const_buffer>& buffers, Handler&& handler) {
    asio::async_write(socket_, buffers, std::forward<Handler>(handler));
  }

  // As much of bytes as the socket takes at once, or nothing; never waits.
  void sendNow(std::string_view bytes) {
    asio::error_code ignored;
    socket_.send(asio::buffer(bytes.data(), bytes.size()), 0, ignored);
  }

  // Reads and writes never block the loop; a socket already set costs no call.
  asio::error_code makeNonBlocking() {
    asio::error_code ec;
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
    return ec;
  }

  void shutdownSend() {
    asio::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  }

  // Cancels a pending wait or write; they complete with operation_aborted.
  void close() {
    asio::error_code ignored;
    socket_.close(ignored);
  }

 private:
  StreamSocket socket_;
};

}  // namespace halvetra
