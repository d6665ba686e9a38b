#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace halvetra {

class NotifySocket;

// How often the service manager wants to hear that we are alive, and which
// process it asks (a child started by us must not answer for us).
inline constexpr std::string_view kWatchdogIntervalVariable = "WATCHDOG_USEC";
inline constexpr std::string_view kWatchdogPidVariable = "WATCHDOG_PID";

// The interval WATCHDOG_USEC asks for when it is a positive whole number of
// microseconds and WATCHDOG_PID is unset or pid. Nothing otherwise: a value
// we cannot read turns the watchdog off rather than the relay.
std::optional<std::chrono::microseconds> watchdogInterval(
    const std::function<std::optional<std::string>(std::string_view)>& getVariable, pid_t pid);

// Sends WATCHDOG=1 every half interval, on a thread of its own, but only when
// probe(limit) holds, limit being the smaller of kLongestProbe and half the
// interval.
// The probe asks the question that matters (do the event loops still run?),
// so a relay that is stuck stops answering and its manager restarts it.
class Watchdog {
 public:
  using Probe = std::function<bool(std::chrono::steady_clock::duration limit)>;

  // Loops that take longer than this to run a no-op are as good as stuck,
  // even when the manager's interval would allow more.
  static constexpr std::chrono::seconds kLongestProbe{1};

  // socket must outlive the watchdog; probe runs on the watchdog's thread.
  Watchdog(const NotifySocket& socket, std::chrono::microseconds interval, Probe probe);
  // Stops the thread, waiting for a probe in progress.
  ~Watchdog();

  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void run();

  const NotifySocket& socket_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::duration probeLimit_;
  Probe probe_;
  std::mutex mutex_;
  std::condition_variable stopRequested_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace halvetra
