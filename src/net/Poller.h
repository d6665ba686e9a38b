#pragma once

#include <sys/epoll.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <vector>

namespace halvetra {

class EventLoop;

// One loop's connection sockets, in an epoll set of its own. Each descriptor
// is registered once, edge-triggered, for reading and writing, so no wait is
// ever re-armed and an idle socket holds no pending operation: Asio waits on
// the set's one descriptor instead, and keeps timers, posts and signals.
//
// A turn takes what the set has ready, tells each watcher, then calls again
// those that asked to read again (their last read filled the buffer, so the
// kernel has no new edge to give), then ends the loop's turn. Loop thread only.
class Poller {
 public:
  // Hears one descriptor's readiness. Registered, it must stay alive until
  // the loop's turn after the one in which it was removed.
  class Watcher {
   public:
    // events: the epoll bits, or EPOLLIN alone for a read asked again.
    virtual void onReady(std::uint32_t events) = 0;

   protected:
    ~Watcher() = default;

   private:
    friend class Poller;
    bool readAgain_ = false;  // on the poller's list for the next turn
  };

  explicit Poller(EventLoop& loop);
  ~Poller();

  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Makes the loop's set, if it has none yet. Loop thread.
  std::error_code makeSet();
  // Whether the set is made, so that the loop can take sockets. Any thread.
  bool hasSet() const { return hasSet_; }

  std::error_code add(int fd, Watcher& watcher);
  // Before the descriptor closes; nothing more reaches watcher from a later turn.
  void remove(Watcher& watcher);
  // Tells watcher EPOLLIN on the next turn, once however often asked.
  void readAgain(Watcher& watcher);

 private:
  // The most events one turn takes, so that a flood of ready sockets still
  // leaves the loop's other handlers their turn.
  static constexpr int kBatch = 128;

  void wait();
  void turn();
  void next();
  static void forget(std::vector<Watcher*>& list, Watcher& watcher);

  EventLoop& loop_;
  asio::posix::stream_descriptor set_;
  std::vector<Watcher*> again_;        // asked to read again, for the next turn
  std::vector<Watcher*> dispatching_;  // asked in an earlier turn, told in this one
  std::vector<epoll_event> events_;
  std::size_t registered_ = 0;
  std::atomic<bool> hasSet_{false};
  bool scheduled_ = false;  // a wait on the set or a posted turn is pending
};

}  // namespace halvetra
