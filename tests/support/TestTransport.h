#pragma once

#include <algorithm>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "net/Transport.h"

namespace halvetra {

// The far end of an in-memory transport, played by a test: it sends bytes,
// ends or breaks the input, holds writes back or takes them a few bytes at a
// time, and reads every byte the connection wrote. Readiness is posted to
// the context, as a poller's turn would bring it.
struct TestPeer : std::enable_shared_from_this<TestPeer> {
  explicit TestPeer(asio::io_context& ioContext) : context(ioContext) {}

  asio::io_context& context;
  std::string input;               // sent by the peer, not yet read
  bool ended = false;              // the peer shut its side after input
  std::error_code readFailure;     // reading fails this way once input is read
  int idleWakeups = 0;             // readiness that finds nothing to read, this many times
  bool holdWrites = false;         // writes take nothing but what deliver lets through
  std::size_t allowance = 0;       // what deliver lets through while writes are held
  // The most a fresh write takes; readiness for the rest follows at once,
  // and the write that goes on from there takes everything.
  std::size_t takesAtOnce = std::numeric_limits<std::size_t>::max();
  std::error_code writeFailure;    // the next write fails this way
  std::vector<std::string> writes;  // what each write took, whole
  std::string received;             // every byte that reached the peer, in order
  bool partial = false;    // the last write took part of what it was given
  bool cutShort = false;   // a write failed with part of its bytes out
  bool wantsWritable = false;  // a write left bytes and waits to go on
  // Writes the connection made after shutting its sending side: a socket
  // refuses them, and the peer never sees them.
  int refusedWrites = 0;
  bool sendShut = false;
  bool closed = false;
  int closes = 0;  // how often the connection closed the transport
  TransportEvents* events = nullptr;  // while the transport is started and alive
  // Hears each write, so the peer can answer at once (a pong, say).
  std::function<void(const std::string&)> onWrite;

  const std::string& written() const { return received; }
  // Part of a write has reached the peer and the rest has not, yet or ever.
  bool partlyWritten() const { return cutShort || partial; }

  void send(std::string_view bytes) {
    input += bytes;
    readable();
  }
  void end() {
    ended = true;
    readable();
  }
  void fail(std::error_code error) {
    readFailure = error;
    readable();
  }
  void releaseWrites() {
    holdWrites = false;
    writable();
  }
  // A short write: up to n more bytes reach the peer.
  void deliver(std::size_t n) {
    allowance += n;
    writable();
  }
  // The write that waits, or the next one, fails with error.
  void cut(const std::error_code& error) {
    writeFailure = error;
    cutShort = cutShort || partial;
    writable();
  }

  void readable() {
    post([](TransportEvents& e) { e.onReadable(); });
  }
  void writable() {
    if (wantsWritable) post([](TransportEvents& e) { e.onWritable(); });
  }
  void post(void (*call)(TransportEvents&)) {
    asio::post(context, [peer = weak_from_this(), call] {
      if (auto alive = peer.lock(); alive && alive->events && !alive->closed) call(*alive->events);
    });
  }
};

class TestTransport final : public Transport {
 public:
  explicit TestTransport(std::shared_ptr<TestPeer> peer) : peer_(std::move(peer)) {}
  ~TestTransport() override { peer_->events = nullptr; }

  std::error_code start(TransportEvents& events) override {
    peer_->events = &events;
    if (!peer_->input.empty() || peer_->ended || peer_->readFailure) peer_->readable();
    return {};
  }

  std::size_t readSome(std::span<char> into, std::error_code& ec) override {
    TestPeer& peer = *peer_;
    ec = {};
    if (peer.idleWakeups > 0) {
      --peer.idleWakeups;
      ec = asio::error::would_block;
      // What is there has readiness of its own to come, as on a socket.
      if (!peer.input.empty() || peer.ended || peer.readFailure) peer.readable();
      return 0;
    }
    if (!peer.input.empty()) {
      std::size_t n = std::min(into.size(), peer.input.size());
      peer.input.copy(into.data(), n);
      peer.input.erase(0, n);
      // The end that came with the last bytes brings no readiness of its
      // own, as a socket's does not: it says so with them.
      if (peer.input.empty() && (peer.ended || peer.readFailure)) peer.readable();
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

  void readAgain() override { peer_->readable(); }

  std::size_t writeNow(std::span<const iovec> buffers, std::error_code& ec) override {
    TestPeer& peer = *peer_;
    ec = {};
    if (peer.sendShut) {
      ++peer.refusedWrites;
      ec = asio::error::broken_pipe;
      return 0;
    }
    if (peer.writeFailure) {
      ec = std::exchange(peer.writeFailure, {});
      return 0;
    }
    std::size_t offered = 0;
    for (const auto& buffer : buffers) offered += buffer.iov_len;
    std::size_t most = peer.wantsWritable ? offered : std::min(offered, peer.takesAtOnce);
    if (peer.holdWrites) most = std::min(most, peer.allowance);
    std::string bytes;
    for (const auto& buffer : buffers) {
      if (bytes.size() == most) break;
      std::size_t n = std::min(buffer.iov_len, most - bytes.size());
      bytes.append(static_cast<const char*>(buffer.iov_base), n);
    }
    if (peer.holdWrites) peer.allowance -= bytes.size();
    std::size_t taken = bytes.size();
    peer.partial = taken > 0 && taken < offered ? true : (taken == offered ? false : peer.partial);
    peer.wantsWritable = taken < offered;
    if (taken > 0) {
      peer.received += bytes;
      peer.writes.push_back(std::move(bytes));
      if (peer.onWrite) peer.onWrite(peer.writes.back());
    }
    // A peer that reads at once takes the rest as soon as it can.
    if (peer.wantsWritable && !peer.holdWrites) peer.writable();
    if (taken == 0 && offered > 0) ec = asio::error::would_block;
    return taken;
  }

  // What was taken has gone; what a write still waits with is refused.
  void shutdownSend() override {
    TestPeer& peer = *peer_;
    peer.sendShut = true;
    if (peer.wantsWritable) {
      ++peer.refusedWrites;
      peer.cutShort = peer.cutShort || peer.partial;
    }
  }

  void close() override {
    peer_->closed = true;
    ++peer_->closes;
  }

 private:
  std::shared_ptr<TestPeer> peer_;
};

}  // namespace halvetra
