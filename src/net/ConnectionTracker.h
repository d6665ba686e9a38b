#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace halvetra {

// Counts the listener's accepted connections until each is closed, so that a
// stop can wait for the last one. Safe to use from any thread.
class ConnectionTracker : public std::enable_shared_from_this<ConnectionTracker> {
 public:
  // Held by a connection while it is open; released on close (or destruction).
  class Token {
   public:
    Token() = default;
    Token(Token&& other) noexcept : tracker_(std::move(other.tracker_)) {}
    Token& operator=(Token&& other) noexcept {
      release();
      tracker_ = std::move(other.tracker_);
      return *this;
    }
    ~Token() { release(); }
    void release() {
      if (auto tracker = std::move(tracker_)) tracker->closed();
    }

   private:
    friend class ConnectionTracker;
    explicit Token(std::shared_ptr<ConnectionTracker> tracker) : tracker_(std::move(tracker)) {}
    std::shared_ptr<ConnectionTracker> tracker_;
  };

  Token open() {
    std::lock_guard lock(mutex_);
    ++open_;
    return Token(shared_from_this());
  }

  // True once no connection is open, false if limit passes first.
  bool waitUntilNoneOpen(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    return allClosed_.wait_for(lock, limit, [this] { return open_ == 0; });
  }

 private:
  void closed() {
    std::lock_guard lock(mutex_);
    if (--open_ == 0) allClosed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable allClosed_;
  std::size_t open_ = 0;
};

}  // namespace halvetra
