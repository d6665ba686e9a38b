/*
 * Looks up the notify socket first and the watchdog interval only when there is one, since the
 * watchdog's pings go out through that socket.
 */
#include "process/ServiceManager.h"

#include "process/NotifySocket.h"
#include "process/Watchdog.h"

namespace halvetra {

ServiceManagerSettings serviceManagerSettings(
    const std::function<std::optional<std::string>(std::string_view)>& getVariable, pid_t pid) {
  ServiceManagerSettings settings;
  settings.notifySocket = getVariable(kNotifySocketVariable);
  if (settings.notifySocket) settings.watchdogInterval = watchdogInterval(getVariable, pid);
  return settings;
}

}  // namespace halvetra
