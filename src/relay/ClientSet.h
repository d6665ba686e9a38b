#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

namespace halvetra {

class WebSocketSession;

// The open sessions, shared by every loop thread. Members are held
// by identity (the pointer) and kept alive while they are members. One lock
// guards the set; it is held only to change it or to take a snapshot, never
// while sending.
//
// A snapshot is an immutable list shared by every snapshot taken until the
// next change, so relaying a message costs one reference, not one per member.
// The list is built on the first snapshot after a change, so a burst of joins
// pays for it once.
template <typename Session>
class BasicClientSet {
 public:
  using Member = std::shared_ptr<Session>;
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

  void insert(Member session) {
    List stale;  // let go of after the lock: it may hold a session's last reference
    {
      std::lock_guard lock(mutex_);
      if (members_.insert(std::move(session)).second) stale = std::move(list_);
    }
  }

  void remove(const Member& session) {
    List stale;
    {
      std::lock_guard lock(mutex_);
      if (members_.erase(session) > 0) stale = std::move(list_);
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return members_.size();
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

using ClientSet = BasicClientSet<WebSocketSession>;

}  // namespace halvetra
