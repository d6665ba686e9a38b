#include "process/Watchdog.h"

#include <algorithm>
#include <cstdint>

#include "process/NotifySocket.h"
#include "text/Decimal.h"

namespace halvetra {

std::optional<std::chrono::microseconds> watchdogInterval(
    const std::function<std::optional<std::string>(std::string_view)>& getVariable, pid_t pid) {
  std::optional<std::string> interval = getVariable(kWatchdogIntervalVariable);
  if (!interval) return std::nullopt;
  if (std::optional<std::string> owner = getVariable(kWatchdogPidVariable)) {
    if (parseDecimal<pid_t>(*owner) != pid) return std::nullopt;
  }
  auto micros = parseDecimal<std::int64_t>(*interval);
  // The clock counts nanoseconds: an interval of decades or more could not be
  // added to now, and would never fall due anyway.
  constexpr auto kClockRange = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::duration::max());
  if (!micros || *micros <= 0 || *micros > kClockRange.count() / 4) return std::nullopt;
  return std::chrono::microseconds(*micros);
}

// A period under a millisecond would only spin this thread.
Watchdog::Watchdog(const NotifySocket& socket, std::chrono::microseconds interval, Probe probe)
    : socket_(socket),
      period_(std::max<std::chrono::steady_clock::duration>(interval / 2,
                                                            std::chrono::milliseconds(1))),
      probeLimit_(std::min<std::chrono::steady_clock::duration>(period_, kLongestProbe)),
      probe_(std::move(probe)),
      thread_([this] { run(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopRequested_.notify_one();
  thread_.join();
}

void Watchdog::run() {
  auto next = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    if (probe_(probeLimit_)) socket_.send("WATCHDOG=1");
    lock.lock();
    // Timed from the start of the round, so a slow probe does not stretch the period.
    next += period_;
    stopRequested_.wait_until(lock, next, [this] { return stopping_; });
  }
}

}  // namespace halvetra
