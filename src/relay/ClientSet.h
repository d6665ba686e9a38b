#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

namespace halvetra {

class ClientConnection;

// The open connections, shared by every connection's thread. Members are held
// by identity (the pointer) and kept alive while they are members. One lock
// guards the set; it is held only to change it or to take a snapshot, never
// while sending.
//
// A snapshot is an immutable list shared by every snapshot taken until the
// next change, so relaying a message costs one reference, not one per member.
// The list is built on the first snapshot after a change, so a burst of joins
// pays for it once.
template <typename Connection>
class BasicClientSet {
 public:
  using Member = std::shared_ptr<Connection>;
  using List = std::shared_ptr<const std::vector<Member>>;

  class Snapshot {
   public:
    explicit Snapshot(List members) : members_(std::move(members)) {}
    auto begin() const { return members_->begin(); }
    auto end() const { return members_->end(); }
    std::size_t size() const { return members_->size(); }
    bool empty() const { return members_->empty(); }

   private:
    List members_;
  };

  void insert(Member connection) {
    List stale;  // let go of after the lock: it may hold a connection's last reference
    {
      std::lock_guard lock(mutex_);
      if (members_.insert(std::move(connection)).second) stale = std::move(list_);
    }
  }

  void remove(const Member& connection) {
    List stale;
    {
      std::lock_guard lock(mutex_);
      if (members_.erase(connection) > 0) stale = std::move(list_);
    }
  }

  // The members now; later changes to the set do not touch it.
  Snapshot snapshot() const {
    std::lock_guard lock(mutex_);
    if (!list_)
      list_ = std::make_shared<const std::vector<Member>>(members_.begin(), members_.end());
    return Snapshot(list_);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<Member> members_;
  mutable List list_;  // null until asked for after a change
};

using ClientSet = BasicClientSet<ClientConnection>;

}  // namespace halvetra
