/*
 * Checks how the watchdog's interval is parsed, then its pings over a real datagram socket.
 * watchdogInterval reads variables through a lookup function and compares a pid; the Watchdog runs
 * its probe beside the test thread and sends WATCHDOG=1 through NotifySocket, which the fixture's
 * NotifyReceiver picks up.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>

#include "process/NotifyReceiver.h"
#include "process/NotifySocket.h"
#include "process/Watchdog.h"

namespace halvetra {
namespace {

using namespace std::chrono_literals;

TEST(Watchdog, ReadsTheIntervalOnlyWhenItIsOursAndPositive) {
  struct Case {
    const char* name;
    std::map<std::string_view, std::string> variables;
    std::optional<std::chrono::microseconds> interval;
  };
  const pid_t us = 4242;
  // The value beyond the clock still fits a signed 64-bit count of microseconds, but times 1000,
  // as nanoseconds, it does not.
  const Case cases[] = {
      {"unset", {}, std::nullopt},
      {"whole microseconds", {{"WATCHDOG_USEC", "30000000"}}, 30s},
      {"our pid", {{"WATCHDOG_USEC", "200000"}, {"WATCHDOG_PID", "4242"}}, 200ms},
      {"another pid", {{"WATCHDOG_USEC", "200000"}, {"WATCHDOG_PID", "4243"}}, std::nullopt},
      {"pid not a number", {{"WATCHDOG_USEC", "200000"}, {"WATCHDOG_PID", "me"}}, std::nullopt},
      {"zero", {{"WATCHDOG_USEC", "0"}}, std::nullopt},
      {"negative", {{"WATCHDOG_USEC", "-200000"}}, std::nullopt},
      {"plus sign", {{"WATCHDOG_USEC", "+200000"}}, std::nullopt},
      {"with a unit", {{"WATCHDOG_USEC", "30s"}}, std::nullopt},
      {"leading space", {{"WATCHDOG_USEC", " 200000"}}, std::nullopt},
      {"empty", {{"WATCHDOG_USEC", ""}}, std::nullopt},
      {"beyond 64 bits", {{"WATCHDOG_USEC", "99999999999999999999"}}, std::nullopt},
      {"beyond the clock", {{"WATCHDOG_USEC", "9223372036854775807"}}, std::nullopt},
      {"pid alone", {{"WATCHDOG_PID", "4242"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto get = [&](std::string_view name) -> std::optional<std::string> {
      auto found = c.variables.find(name);
      if (found == c.variables.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(watchdogInterval(get, us), c.interval);
  }
}

// The manager's end and the watchdog's, on a socket of the test's own.
struct WatchdogTest : testing::Test {
  // Declared first, as the two members below are initialised from it in this order; the receiver
  // is thus bound before the socket is made.
  std::string address = "@halvetra-test-watchdog-" + std::to_string(::getpid());
  NotifyReceiver manager{address};
  NotifySocket socket{address};
};

TEST_F(WatchdogTest, PingsOnlyWhileTheProbeHolds) {
  // Declared ahead of the watchdog so that they outlive it: its probe holds references to both.
  std::atomic<bool> healthy = true;
  std::atomic<int> probes = 0;
  Watchdog watchdog(socket, 20ms, [&](auto) {
    ++probes;
    return healthy.load();
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(manager.receive(5s), "WATCHDOG=1");

  healthy = false;
  // Two probes on, every round that could still have seen healthy is over.
  int seen = probes;
  while (probes < seen + 2) std::this_thread::sleep_for(1ms);
  // Empties the queue of pings sent while healthy. With seen at 5 this starts once probe 7 has
  // begun, and the queue must still be empty once probe 9 has.
  while (manager.receive(0ms)) {
  }
  while (probes < seen + 4) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(manager.receive(0ms), std::nullopt);
}

TEST_F(WatchdogTest, GivesTheProbeAtMostASecondAndStopsWithoutWaitingOutThePeriod) {
  std::promise<std::chrono::steady_clock::duration> limit;
  auto start = std::chrono::steady_clock::now();
  {
    Watchdog watchdog(socket, 60s, [&](auto given) {
      // A second call would throw, as a promise takes one value; the 60 s period keeps it to one.
      limit.set_value(given);
      return true;
    });
    EXPECT_EQ(limit.get_future().get(), 1s);
    EXPECT_EQ(manager.receive(5s), "WATCHDOG=1");
  }
  // The block's end destroyed the watchdog, so its shutdown counts in this time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace halvetra
