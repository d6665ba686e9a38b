#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvetra {

// What the service manager asks of the relay: where to say that it is ready
// and when it stops (NOTIFY_SOCKET, nothing when unset), and, only with
// that, how often to say it is alive (see watchdogInterval).
struct ServiceManagerSettings {
  std::optional<std::string> notifySocket;
  std::optional<std::chrono::microseconds> watchdogInterval;
};

// Reads them for the process pid; getVariable stands for getenv. Never fails:
// a manager's value the relay cannot use turns that part off.
ServiceManagerSettings serviceManagerSettings(
    const std::function<std::optional<std::string>(std::string_view)>& getVariable, pid_t pid);

}  // namespace halvetra
