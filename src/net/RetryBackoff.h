#pragma once

#include <algorithm>
#include <chrono>

namespace halvetra {

// The waits between attempts to reach a peer that is not there (a Redis, the
// system bus): first, then each twice the one before, up to max, and first
// again once an attempt succeeded. Not thread safe: one owner's thread.
class RetryBackoff {
 public:
  RetryBackoff(std::chrono::milliseconds first, std::chrono::milliseconds max)
      : first_(first), max_(max), next_(first) {}

  // The wait before the next attempt; the one after it doubles.
  std::chrono::milliseconds next() {
    std::chrono::milliseconds wait = next_;
    next_ = std::min(next_ * 2, max_);
    return wait;
  }

  // After a success: the next wait is the first one again.
  void reset() { next_ = first_; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds max_;
  std::chrono::milliseconds next_;
};

}  // namespace halvetra
