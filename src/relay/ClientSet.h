#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace halvetra {

class WebSocketSession;

// Nothing is kept beside a member.
struct NoMemberInfo {};

// The open sessions, shared by every loop thread. Members are held
// by identity (the pointer) and kept alive while they are members. One lock
// guards the set; it is held only to change it or to take a snapshot, never
// while sending.
//
// A snapshot is an immutable list shared by every snapshot taken until the
// next change, so relaying a message costs one reference, not one per member.
// The list is built on the first snapshot after a change, so a burst of joins
// pays for it once.
//
// With an Info (a member's id), the set keeps one beside each member, in the
// member's own node, and a snapshot lists both: a 16-byte id costs a member
// 16 bytes of its node and 16 of each list.
template <typename Session, typename Info = NoMemberInfo>
class BasicClientSet {
  static constexpr bool kKeepsInfo = !std::is_same_v<Info, NoMemberInfo>;

 public:
  using Member = std::shared_ptr<Session>;
  struct Entry {
    Member member;
    Info info;
  };
  // What a snapshot lists: the members, or each with its info.
  using Item = std::conditional_t<kKeepsInfo, Entry, Member>;
  using List = std::shared_ptr<const std::vector<Item>>;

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

  void insert(Member session)
    requires(!kKeepsInfo)
  {
    List stale;  // let go of after the lock: it may hold a session's last reference
    {
      std::lock_guard lock(mutex_);
      if (members_.insert(std::move(session)).second) stale = std::move(list_);
    }
  }

  // A member already there keeps its info.
  void insert(Member session, Info info)
    requires kKeepsInfo
  {
    List stale;
    {
      std::lock_guard lock(mutex_);
      if (members_.try_emplace(std::move(session), std::move(info)).second) {
        stale = std::move(list_);
      }
    }
  }

  void remove(const Member& session) { take(session); }

  // Removes session; its info when it was a member.
  std::optional<Info> take(const Member& session) {
    List stale;
    std::lock_guard lock(mutex_);
    auto found = members_.find(session);
    if (found == members_.end()) return std::nullopt;
    std::optional<Info> info;
    if constexpr (kKeepsInfo) info = std::move(found->second);
    members_.erase(found);
    stale = std::move(list_);
    return info;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return members_.size();
  }

  // The members now; later changes to the set do not touch it.
  Snapshot snapshot() const {
    std::lock_guard lock(mutex_);
    return Snapshot(listLocked());
  }

  // The members now, and the info of member if it is one, under one lock.
  std::pair<Snapshot, std::optional<Info>> snapshotWith(const Session& member) const
    requires kKeepsInfo
  {
    std::lock_guard lock(mutex_);
    auto found = members_.find(&member);
    return {Snapshot(listLocked()),
            found == members_.end() ? std::nullopt : std::optional<Info>(found->second)};
  }

 private:
  // By the pointer, whether held or not.
  struct Identity {
    using is_transparent = void;
    std::size_t operator()(const Session* session) const {
      return std::hash<const Session*>{}(session);
    }
    std::size_t operator()(const Member& session) const { return (*this)(session.get()); }
    static const Session* of(const Session* session) { return session; }
    static const Session* of(const Member& session) { return session.get(); }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return of(a) == of(b);
    }
  };
  using Members = std::conditional_t<kKeepsInfo,
                                     std::unordered_map<Member, Info, Identity, Identity>,
                                     std::unordered_set<Member>>;

  const List& listLocked() const {
    if (!list_) {
      auto list = std::make_shared<std::vector<Item>>();
      list->reserve(members_.size());
      if constexpr (kKeepsInfo) {
        for (const auto& [member, info] : members_) list->push_back({member, info});
      } else {
        list->assign(members_.begin(), members_.end());
      }
      list_ = std::move(list);
    }
    return list_;
  }

  mutable std::mutex mutex_;
  Members members_;
  mutable List list_;  // null until asked for after a change
};

using ClientSet = BasicClientSet<WebSocketSession>;

}  // namespace halvetra
