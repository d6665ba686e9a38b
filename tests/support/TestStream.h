#pragma once

#include <algorithm>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvetra {

// An in-memory stream with the members a connection drives (see SocketStream).
// The test plays the peer through TestPeer: it sends bytes, ends or breaks
// the input, holds writes back or lets them through a few bytes at a time,
// and reads every byte the connection wrote. Completions are posted to the
// context, as a socket's would be.
struct TestPeer {
  explicit TestPeer(asio::io_context& ioContext) : context(ioContext) {}

  // The write the connection has started and the peer has not taken whole.
  struct InFlight {
    std::string bytes;
    std::size_t delivered = 0;
    std::function<void(const asio::error_code&, std::size_t)> done;
  };

  asio::io_context& context;
  std::string input;                // sent by the peer, not yet read
  bool ended = false;               // the peer shut its side after input
  asio::error_code readFailure;     // reading fails this way once input is read
  int idleWakeups = 0;              // readiness that finds nothing to read, this many times
  bool holdWrites = false;          // writes stay in flight until released
  std::vector<std::string> writes;  // each completed write, whole
  std::optional<InFlight> inFlight;
  std::string received;   // every byte that reached the peer, in order
  bool cutShort = false;  // a write ended part way, its rest never sent
  // Writes, or the rest of one, that the connection started after shutting
  // its sending side: a socket refuses them, and the peer never sees them.
  int refusedWrites = 0;
  bool sendShut = false;
  bool closed = false;
  int closes = 0;  // how often the connection closed the stream
  // The most a write made at once (writeNow) takes; the rest goes through asyncWrite.
  std::size_t takesAtOnce = std::numeric_limits<std::size_t>::max();

  std::function<void(const asio::error_code&)> waiter;
  // Hears each completed write, so the peer can answer at once (a pong, say).
  std::function<void(const std::string&)> onWrite;

  const std::string& written() const { return received; }
  // Part of a write has reached the peer and the rest has not, yet or ever.
  bool partlyWritten() const { return cutShort || (inFlight && inFlight->delivered > 0); }

  void send(std::string_view bytes) {
    input += bytes;
    wake();
  }
  void end() {
    ended = true;
    wake();
  }
  void fail(asio::error_code error) {
    readFailure = error;
    wake();
  }
  void releaseWrites() {
    holdWrites = false;
    deliver(std::numeric_limits<std::size_t>::max());
  }
  // A short write: up to n more bytes of the write in flight reach the peer;
  // the write completes once all of it has.
  void deliver(std::size_t n) {
    if (!inFlight) return;
    InFlight& write = *inFlight;
    std::size_t taken = std::min(n, write.bytes.size() - write.delivered);
    received.append(write.bytes, write.delivered, taken);
    write.delivered += taken;
    if (write.delivered < write.bytes.size()) return;
    InFlight done = std::move(write);
    inFlight.reset();
    std::size_t size = done.bytes.size();
    writes.push_back(std::move(done.bytes));
    if (onWrite) onWrite(writes.back());
    asio::post(context, [handler = std::move(done.done), size] { handler({}, size); });
  }
  // Ends the write in flight with error, keeping what reached the peer.
  void cut(const asio::error_code& error) {
    if (!inFlight) return;
    InFlight write = std::move(*inFlight);
    inFlight.reset();
    cutShort = cutShort || write.delivered > 0;
    asio::post(context, [handler = std::move(write.done), error, n = write.delivered] {
      handler(error, n);
    });
  }

  void wake() {
    if (auto handler = std::exchange(waiter, nullptr)) {
      asio::post(context, [handler] { handler({}); });
    }
  }
};

class TestStream {
 public:
  explicit TestStream(std::shared_ptr<TestPeer> peer) : peer_(std::move(peer)) {}

  template <typename Handler>
  void asyncWaitReadable(Handler&& handler) {
    TestPeer& peer = *peer_;
    std::function<void(const asio::error_code&)> wait = std::forward<Handler>(handler);
    if (peer.closed) {
      asio::post(peer.context, [wait] { wait(asio::error::operation_aborted); });
    } else if (!peer.input.empty() || peer.ended || peer.readFailure) {
      asio::post(peer.context, [wait] { wait({}); });
    } else {
      peer.waiter = std::move(wait);
    }
  }

  std::size_t readSome(std::span<char> into, asio::error_code& ec) {
    TestPeer& peer = *peer_;
    ec = {};
    if (peer.idleWakeups > 0) {
      --peer.idleWakeups;
      ec = asio::error::would_block;
      return 0;
    }
    if (!peer.input.empty()) {
      std::size_t n = std::min(into.size(), peer.input.size());
      peer.input.copy(into.data(), n);
      peer.input.erase(0, n);
      return n;
    }
    if (peer.readFailure) {
      ec = peer.readFailure;
    } else if (peer.ended) {
      ec = asio::error::eof;
    } else {
      ec = asio::error::would_block;
    }
    return 0;
  }

  // One write at a time, as StreamConnection makes them.
  template <typename Handler>
  void asyncWrite(const std::vector<asio::const_buffer>& buffers, Handler&& handler) {
    TestPeer& peer = *peer_;
    std::function<void(const asio::error_code&, std::size_t)> done = std::forward<Handler>(handler);
    if (peer.closed || peer.sendShut) {
      if (!peer.closed) ++peer.refusedWrites;
      auto error = peer.closed ? asio::error::operation_aborted : asio::error::broken_pipe;
      asio::post(peer.context, [done, error] { done(error, 0); });
      return;
    }
    std::string bytes;
    for (const auto& buffer : buffers) {
      bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
    }
    peer.inFlight = TestPeer::InFlight{std::move(bytes), 0, std::move(done)};
    if (!peer.holdWrites) peer.deliver(std::numeric_limits<std::size_t>::max());
  }

  // Takes up to the peer's takesAtOnce when nothing holds writes back;
  // otherwise nothing, and the write goes through asyncWrite.
  std::size_t writeNow(std::span<const asio::const_buffer> buffers, asio::error_code& ec) {
    TestPeer& peer = *peer_;
    ec = {};
    if (peer.closed || peer.sendShut || peer.holdWrites || peer.inFlight) return 0;
    std::string bytes;
    for (const auto& buffer : buffers) {
      bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
    }
    bytes.resize(std::min(bytes.size(), peer.takesAtOnce));
    if (bytes.empty()) return 0;
    std::size_t taken = bytes.size();
    peer.received += bytes;
    peer.writes.push_back(std::move(bytes));
    if (peer.onWrite) peer.onWrite(peer.writes.back());
    return taken;
  }

  void sendNow(std::string_view bytes) {
    TestPeer& peer = *peer_;
    if (peer.closed) return;
    if (peer.sendShut) {
      ++peer.refusedWrites;
      return;
    }
    if (peer.holdWrites || peer.inFlight) return;
    peer.writes.emplace_back(bytes);
    peer.received += bytes;
  }

  asio::error_code makeNonBlocking() { return {}; }

  // What was already taken goes out; the rest of a write in flight is refused.
  void shutdownSend() {
    TestPeer& peer = *peer_;
    peer.sendShut = true;
    if (peer.inFlight) {
      ++peer.refusedWrites;
      peer.cut(asio::error::broken_pipe);
    }
  }

  void close() {
    TestPeer& peer = *peer_;
    peer.closed = true;
    ++peer.closes;
    if (auto handler = std::exchange(peer.waiter, nullptr)) {
      asio::post(peer.context, [handler] { handler(asio::error::operation_aborted); });
    }
    peer.cut(asio::error::operation_aborted);
  }

 private:
  std::shared_ptr<TestPeer> peer_;
};

}  // namespace halvetra
