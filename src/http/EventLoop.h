#pragma once

#include <asio/io_context.hpp>
#include <asio/system_timer.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace halvetra {

// Something that lives on one event loop and must hear when the server stops
// listening and when the loop ends.
class LoopConnection {
 public:
  virtual ~LoopConnection() = default;
  // The listener is stopping; an HTTP connection winds down, a WebSocket does not.
  virtual void goAway() = 0;
  // The loop is ending: close now, firing any close notification.
  virtual void closeNow() = 0;
};

// One asio::io_context run by one thread. Everything on a connection runs on
// its loop, so what the loop holds (read buffer, date text, registry) is
// touched only from that thread and needs no lock.
class EventLoop {
 public:
  static constexpr std::size_t kReadBufferBytes = std::size_t{64} * 1024;

  EventLoop();
  ~EventLoop();

  asio::io_context& context() { return context_; }
  bool inLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Loop thread only. One read fills this, and the reader parses it before
  // yielding, so idle connections hold no buffer of their own.
  std::span<char> readBuffer() { return {readBuffer_.get(), kReadBufferBytes}; }
  // Loop thread only. The date header's text, renewed each second.
  const std::string& date() const { return date_; }

  // Loop thread only: the connections this loop must reach when the server stops.
  void track(std::shared_ptr<LoopConnection> connection);
  void untrack(LoopConnection* connection);

 private:
  friend class EventLoopPool;
  void run();
  void renewDate();
  void goAwayAll();
  void closeAllAndStop();

  asio::io_context context_{1};
  asio::system_timer dateTimer_{context_};
  std::unique_ptr<char[]> readBuffer_;
  std::string date_;
  std::unordered_map<LoopConnection*, std::shared_ptr<LoopConnection>> connections_;
  std::thread thread_;
};

// The server's event loops, one per online processor, started on creation.
class EventLoopPool {
 public:
  explicit EventLoopPool(std::size_t size);
  // Stops the loops if stop() was not called.
  ~EventLoopPool();

  static std::size_t usableProcessors();

  std::size_t size() const { return loops_.size(); }
  EventLoop& at(std::size_t index) { return *loops_[index]; }
  // Round robin: the loop for the next accepted connection.
  EventLoop& next();

  // Tells every connection on every loop that the listener is stopping.
  void goAwayAll();
  // Closes every connection on its own loop, so close notifications run, then
  // ends the loop threads. Any thread but a loop's own; once only.
  void stop();

 private:
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::size_t next_ = 0;
  bool stopped_ = false;
};

}  // namespace halvetra
