#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

namespace halvetra {

// The service manager's end, as a test owns it: a datagram socket bound to a
// NOTIFY_SOCKET value (a path, or "@name" in the abstract namespace).
class NotifyReceiver {
 public:
  explicit NotifyReceiver(const std::string& address)
      : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, address.data(), address.size());
    if (address.front() == '@') {
      sun.sun_path[0] = '\0';
    } else {
      path_ = address;
    }
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sun), length) == 0;
  }
  ~NotifyReceiver() {
    ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  bool bound() const { return bound_; }

  // The next datagram, or nothing when none comes within timeout.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[256];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_;
  std::string path_;
  bool bound_ = false;
};

}  // namespace halvetra
