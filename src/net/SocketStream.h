#pragma once

#include <algorithm>
#include <array>
#include <asio/bind_allocator.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "tls/TlsSession.h"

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
// an in-memory test stream takes the socket's place; each provides the same
// members.
//
// Readiness first, then a read into the loop's one buffer: a connection that
// waits holds no buffer of its own.
//
// With a TlsSession the same members speak TLS over the socket. The handshake
// happens in the first reads, so it runs under whatever limit the protocol
// above puts on its first request.
class SocketStream {
 public:
  explicit SocketStream(StreamSocket socket, TlsSession tls = {})
      : socket_(std::move(socket)), tls_(std::move(tls)) {}

  // Calls handler(error_code) once the socket has something to read (or has failed).
  template <typename Handler>
  void asyncWaitReadable(Handler&& handler) {
    auto wait = asio::socket_base::wait_read;
    if (tls_) {
      // Records already taken off the socket would never make it readable again.
      if (tls_.hasBufferedInput()) {
        asio::post(socket_.get_executor(), [handler = std::forward<Handler>(handler)]() mutable {
          handler(asio::error_code{});
        });
        return;
      }
      // The handshake has something to send first.
      if (tls_.wantsWritable()) wait = asio::socket_base::wait_write;
    }
    socket_.async_wait(
        wait, asio::bind_allocator(ExactSizeAllocator<void>{}, std::forward<Handler>(handler)));
  }

  // What is there now, up to into's size. would_block when nothing is; eof
  // once the peer has shut its side.
  std::size_t readSome(std::span<char> into, asio::error_code& ec) {
    if (!tls_) return socket_.read_some(asio::buffer(into.data(), into.size()), ec);
    // A record at a time, until the buffer is full or TLS holds nothing more:
    // asking the socket again would mostly find it empty, and the next wait
    // sees what it has.
    std::size_t total = 0;
    while (total < into.size()) {
      std::size_t n = tls_.read(into.subspan(total), ec);
      total += n;
      if (ec || n == 0 || !tls_.hasBufferedInput()) break;
    }
    if (total > 0) ec = {};  // an error shows again on the next read
    return total;
  }

  // Writes every buffer whole, then calls handler(error_code, bytes).
  template <typename Handler>
  void asyncWrite(const std::vector<asio::const_buffer>& buffers, Handler&& handler) {
    if (!tls_) {
      asio::async_write(socket_, buffers, std::forward<Handler>(handler));
      return;
    }
    TlsWrite<std::decay_t<Handler>>{this, buffers, std::forward<Handler>(handler)}.proceed(true);
  }

  // As much of buffers, in order, as the socket takes at once; never waits:
  // would_block when it takes nothing. Over TLS nothing is taken here, with
  // no error: records go through asyncWrite.
  std::size_t writeNow(std::span<const asio::const_buffer> buffers, asio::error_code& ec) {
    ec = {};
    if (tls_) return 0;
    return socket_.send(buffers, 0, ec);
  }

  // As much of bytes as the socket takes at once, or nothing; never waits.
  void sendNow(std::string_view bytes) {
    asio::error_code ignored;
    if (tls_) {
      tls_.write(bytes, ignored);
      return;
    }
    socket_.send(asio::buffer(bytes.data(), bytes.size()), 0, ignored);
  }

  // Reads and writes never block the loop; a socket already set costs no call.
  asio::error_code makeNonBlocking() {
    asio::error_code ec;
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
    return ec;
  }

  void shutdownSend() {
    if (tls_) tls_.shutdown();
    asio::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  }

  // Cancels a pending wait or write; they complete with operation_aborted.
  void close() {
    asio::error_code ignored;
    socket_.close(ignored);
    tls_.reset();
  }

 private:
  // The most one record carries.
  static constexpr std::size_t kRecordSize = 16384;

  // Where a record's bytes are gathered from several buffers; one per thread,
  // since a write that has to wait gathers them again when it goes on.
  static std::span<char> gatherBuffer() {
    thread_local std::array<char, kRecordSize> buffer;
    return buffer;
  }

  // asyncWrite over TLS: a record at a time, each gathered from as many
  // buffers as fit, waiting on the socket whenever it is full. Must not
  // outlive the stream's place: the stream is not moved while a write is in flight.
  template <typename Handler>
  struct TlsWrite {
    SocketStream* stream;
    std::vector<asio::const_buffer> buffers;
    Handler handler;
    std::size_t next = 0;    // the buffer being written
    std::size_t offset = 0;  // how far into it
    std::size_t written = 0;

    // initiating: called from asyncWrite, where completing at once would
    // re-enter the caller.
    void proceed(bool initiating) {
      asio::error_code ec;
      advance(0);  // past empty buffers: an empty record is no write
      while (next < buffers.size()) {
        advance(stream->tls_.write(gather(), ec));
        if (ec == asio::error::would_block) {
          auto wait = stream->tls_.wantsWritable() ? asio::socket_base::wait_write
                                                   : asio::socket_base::wait_read;
          SocketStream* s = stream;
          s->socket_.async_wait(
              wait, [op = std::move(*this)](const asio::error_code& e) mutable { op.resume(e); });
          return;
        }
        if (ec) break;
      }
      if (initiating) {
        asio::post(stream->socket_.get_executor(),
                   [h = std::move(handler), ec, n = written]() mutable { h(ec, n); });
      } else {
        handler(ec, written);
      }
    }

    void resume(const asio::error_code& ec) {
      if (!ec && !stream->tls_) {
        handler(asio::error::operation_aborted, written);  // closed meanwhile
      } else if (ec) {
        handler(ec, written);
      } else {
        proceed(false);
      }
    }

    // The next record's bytes: straight from the buffer when one holds them
    // all, else gathered. The same each time until advance moves on.
    std::string_view gather() const {
      const char* data = static_cast<const char*>(buffers[next].data()) + offset;
      std::size_t left = buffers[next].size() - offset;
      if (left >= kRecordSize || next + 1 == buffers.size()) {
        return {data, std::min(left, kRecordSize)};
      }
      std::span<char> out = gatherBuffer();
      std::size_t size = 0;
      for (std::size_t i = next; i < buffers.size() && size < out.size(); ++i) {
        std::size_t from = i == next ? offset : 0;
        std::size_t n = std::min(buffers[i].size() - from, out.size() - size);
        std::memcpy(out.data() + size, static_cast<const char*>(buffers[i].data()) + from, n);
        size += n;
      }
      return {out.data(), size};
    }

    void advance(std::size_t n) {
      written += n;
      while (n > 0) {
        std::size_t left = buffers[next].size() - offset;
        if (n < left) {
          offset += n;
          return;
        }
        n -= left;
        ++next;
        offset = 0;
      }
      while (next < buffers.size() && buffers[next].size() == 0) ++next;
    }
  };

  StreamSocket socket_;
  TlsSession tls_;
};

}  // namespace halvetra
