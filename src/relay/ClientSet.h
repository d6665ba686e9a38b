#pragma once

#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace halvetra {

class ClientConnection;

// The open connections, shared by every connection's thread. Members are held
// by identity (the pointer) and kept alive while they are members. One lock
// guards the set; it is held only to copy or change it, never while sending.
template <typename Connection>
class BasicClientSet {
 public:
  using Member = std::shared_ptr<Connection>;

  void insert(Member connection) {
    std::lock_guard lock(mutex_);
    members_.insert(std::move(connection));
  }

  void remove(const Member& connection) {
    std::lock_guard lock(mutex_);
    members_.erase(connection);
  }

  // A copy of the members now; later changes to the set do not touch it.
  std::vector<Member> snapshot() const {
    std::lock_guard lock(mutex_);
    return {members_.begin(), members_.end()};
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<Member> members_;
};

using ClientSet = BasicClientSet<ClientConnection>;

}  // namespace halvetra
