#pragma once

#include <condition_variable>
#include <mutex>

namespace halvetra {

// Something that happens once: complete() from any thread, any number of
// times; wait() returns once it has happened.
class OneShotEvent {
 public:
  void complete() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    completed_.notify_all();
  }

  void wait() {
    std::unique_lock lock(mutex_);
    completed_.wait(lock, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable completed_;
  bool done_ = false;
};

}  // namespace halvetra
