#pragma once

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvetra {

// An in-memory stream with the members a connection drives (see SocketStream).
// The test plays the peer through TestPeer: it sends bytes, ends or breaks
// the input, holds writes back, and reads every write the connection made.
// Completions are posted to the context, as a socket's would be.
struct TestPeer {
  explicit TestPeer(asio::io_context& ioContext) : context(ioContext) {}

  asio::io_context& context;
  std::string input;             // sent by the peer, not yet read
  bool ended = false;            // the peer shut its side after input
  asio::error_code readFailure;  // reading fails this way once input is read
  bool holdWrites = false;       // writes stay in flight until releaseWrites()
  std::vector<std::string> writes;  // each completed write, whole
  bool sendShut = false;
  bool closed = false;

  std::function<void(const asio::error_code&)> waiter;
  std::function<void()> heldWrite;
  // Hears each completed write, so the peer can answer at once (a pong, say).
  std::function<void(const std::string&)> onWrite;

  std::string written() const {
    std::string all;
    for (const auto& bytes : writes) all += bytes;
    return all;
  }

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
    if (auto write = std::exchange(heldWrite, nullptr)) write();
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

  template <typename Handler>
  void asyncWrite(const std::vector<asio::const_buffer>& buffers, Handler&& handler) {
    std::string bytes;
    for (const auto& buffer : buffers) bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
    auto peer = peer_;
    std::function<void(const asio::error_code&, std::size_t)> done = std::forward<Handler>(handler);
    auto complete = [peer, bytes = std::move(bytes), done] {
      if (peer->closed) {
        done(asio::error::operation_aborted, 0);
        return;
      }
      peer->writes.push_back(bytes);
      if (peer->onWrite) peer->onWrite(bytes);
      done({}, bytes.size());
    };
    if (peer->holdWrites) {
      peer->heldWrite = [peer, complete] { asio::post(peer->context, complete); };
    } else {
      asio::post(peer->context, complete);
    }
  }

  void sendNow(std::string_view bytes) {
    if (!peer_->closed && !peer_->holdWrites) peer_->writes.emplace_back(bytes);
  }

  asio::error_code makeNonBlocking() { return {}; }
  void shutdownSend() { peer_->sendShut = true; }

  void close() {
    TestPeer& peer = *peer_;
    peer.closed = true;
    if (auto handler = std::exchange(peer.waiter, nullptr)) {
      asio::post(peer.context, [handler] { handler(asio::error::operation_aborted); });
    }
    if (auto write = std::exchange(peer.heldWrite, nullptr)) write();
  }

 private:
  std::shared_ptr<TestPeer> peer_;
};

}  // namespace halvetra
