#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvetra {

// Set by the service manager when it wants to hear from us; unset, we say nothing.
inline constexpr std::string_view kNotifySocketVariable = "NOTIFY_SOCKET";

// The sun_path bytes for a NOTIFY_SOCKET value: an absolute path as it is,
// or "@name" as a name in the abstract namespace (a leading NUL byte).
// Nothing for any other value, or one too long for a Unix socket address.
std::optional<std::string> notifySocketPath(std::string_view value);

// The datagram socket on which the relay tells its service manager how it is
// doing, one "NAME=value" state per datagram.
class NotifySocket {
 public:
  // address is the NOTIFY_SOCKET value. With an address it cannot use, every
  // send is a no-op: the manager sets the variable itself, and a relay that
  // cannot report should still relay.
  explicit NotifySocket(std::string_view address);
  ~NotifySocket();

  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Safe to call from any thread. Never blocks: a datagram the manager has
  // no room for is dropped rather than holding up a loop or a stop.
  void send(std::string_view state) const;

 private:
  std::optional<std::string> path_;
  int fd_ = -1;
};

}  // namespace halvetra
