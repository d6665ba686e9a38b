#include "process/NotifySocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace halvetra {

std::optional<std::string> notifySocketPath(std::string_view value) {
  if (value.empty() || (value.front() != '/' && value.front() != '@')) return std::nullopt;
  std::string path(value);
  if (path.front() == '@') path.front() = '\0';
  // A path needs room for its terminating NUL; an abstract name does not.
  std::size_t room = sizeof(sockaddr_un::sun_path) - (path.front() == '\0' ? 0 : 1);
  if (path.size() > room) return std::nullopt;
  return path;
}

NotifySocket::NotifySocket(std::string_view address) : path_(notifySocketPath(address)) {
  if (path_) fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
}

void NotifySocket::send(std::string_view state) const {
  if (fd_ < 0) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_->data(), path_->size());
  // An abstract name is exactly its bytes; the length must not take in the padding.
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_->size());
  [[maybe_unused]] ssize_t sent = ::sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL,
                                           reinterpret_cast<sockaddr*>(&address), length);
}

}  // namespace halvetra
