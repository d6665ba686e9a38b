/*
 * Checks that the watchdog interval is taken only when a notify socket is set too and the interval
 * is meant for this process. Each case passes a map through read, which serves it as the
 * environment, with 42 as the process id.
 */
#include <gtest/gtest.h>

#include <map>

#include "process/ServiceManager.h"

namespace halvetra {
namespace {

ServiceManagerSettings read(const std::map<std::string_view, std::string>& variables) {
  return serviceManagerSettings(
      [&](std::string_view name) -> std::optional<std::string> {
        auto found = variables.find(name);
        if (found == variables.end()) return std::nullopt;
        return found->second;
      },
      42);
}

TEST(ServiceManager, AsksForTheWatchdogOnlyWithASocketToFeedItThrough) {
  auto both = read({{"NOTIFY_SOCKET", "@manager"}, {"WATCHDOG_USEC", "500000"}});
  EXPECT_EQ(both.notifySocket, "@manager");
  EXPECT_EQ(both.watchdogInterval, std::chrono::microseconds(500000));

  // The pid matches 42, so the missing socket alone rules the interval out.
  auto noSocket = read({{"WATCHDOG_USEC", "500000"}, {"WATCHDOG_PID", "42"}});
  EXPECT_EQ(noSocket.notifySocket, std::nullopt);
  EXPECT_EQ(noSocket.watchdogInterval, std::nullopt);

  auto otherProcess =
      read({{"NOTIFY_SOCKET", "/run/notify"}, {"WATCHDOG_USEC", "1"}, {"WATCHDOG_PID", "7"}});
  EXPECT_EQ(otherProcess.notifySocket, "/run/notify");
  EXPECT_EQ(otherProcess.watchdogInterval, std::nullopt);
}

}  // namespace
}  // namespace halvetra
