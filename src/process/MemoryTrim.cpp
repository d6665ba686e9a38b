#include "process/MemoryTrim.h"

#include <malloc.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <memory>

namespace halvetra {

namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::duration kMinimumGap = std::chrono::seconds(1);

std::atomic<bool> trimPending{false};
std::atomic<Clock::rep> lastTrim{(Clock::time_point() - kMinimumGap).time_since_epoch().count()};

void trimNow() {
  // Cleared first: a release while the trim runs may free behind it, and
  // then schedules the next one.
  trimPending.store(false);
  lastTrim.store(Clock::now().time_since_epoch().count());
  malloc_trim(0);
}

}  // namespace

void keepLargeBlocksApart() { mallopt(M_MMAP_THRESHOLD, 1 << 20); }

void scheduleTrim(asio::io_context& context) {
  if (trimPending.exchange(true)) return;
  Clock::time_point due = Clock::time_point(Clock::duration(lastTrim.load())) + kMinimumGap;
  if (due <= Clock::now()) {
    asio::post(context, trimNow);
    return;
  }
  // A loop that stops drops the timer with its context; the trim is not owed then.
  auto timer = std::make_shared<asio::steady_timer>(context, due);
  timer->async_wait([timer](const asio::error_code& error) {
    if (error) {
      trimPending.store(false);
    } else {
      trimNow();
    }
  });
}

}  // namespace halvetra
