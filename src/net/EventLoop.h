#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "net/Poller.h"

namespace halvetra {

// Something that lives on one event loop and must hear when the server stops
// listening and when the loop ends. Both calls come on the loop's thread.
class LoopConnection {
 public:
  virtual ~LoopConnection() = default;
  // The listener is stopping; an HTTP connection winds down, a WebSocket does not.
  virtual void onListenerStopping() = 0;
  // The loop is ending: close now, firing any close notification.
  virtual void closeNow() = 0;

 private:
  friend class EventLoop;
  // While tracked: the loop's reference, and this connection's place in the
  // loop's list. Kept in the connection, so tracking allocates nothing.
  std::shared_ptr<LoopConnection> heldByLoop_;
  LoopConnection* previous_ = nullptr;
  LoopConnection* next_ = nullptr;
};

class Connection;
class Protocol;

// Work that waits for the end of the loop's turn: a connection's write, so
// that what it queues within the turn leaves in one. Kept in the task's
// owner, so waiting allocates nothing.
class TurnEndTask {
 protected:
  ~TurnEndTask() = default;

 private:
  friend class EventLoop;
  virtual void atTurnEnd() = 0;
  TurnEndTask* nextTask_ = nullptr;
  bool waiting_ = false;
};

// One asio::io_context run by one thread. Everything on a connection runs on
// its loop, so what the loop holds (the read buffer, the registry, services
// such as a protocol's clock) is touched only from that thread and needs no lock.
class EventLoop {
 public:
  static constexpr std::size_t kReadBufferBytes = std::size_t{64} * 1024;

  // Own: the loop starts a thread that runs it. Caller: the thread that made
  // the loop runs it through context(), as an in-process test does.
  enum class Runner { Own, Caller };

  explicit EventLoop(Runner runner = Runner::Own);
  // Closes every connection still tracked and ends the loop's thread.
  ~EventLoop();

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  asio::io_context& context() { return context_; }

  // Safe to call from any thread.
  bool inLoopThread() const { return std::this_thread::get_id() == owner_; }
  // Ends the process when called off the loop's thread: a loop-only entry
  // point reached from elsewhere is a race, caught where it starts. One
  // comparison, so it stays on in every build.
  void assertInLoopThread() const {
    if (!inLoopThread()) abortNotInLoopThread();
  }

  // Loop thread only. One read fills this, and the reader handles it before
  // yielding, so idle connections hold no buffer of their own.
  std::span<char> readBuffer() { return {readBuffer_.get(), kReadBufferBytes}; }

  // Loop thread only: the connections this loop must reach when the server
  // stops. An untracked connection is let go of at the end of the turn, so
  // that it may untrack itself and go on to return.
  void track(std::shared_ptr<LoopConnection> connection);
  void untrack(LoopConnection* connection);

  // Loop thread only: the connection sockets' readiness.
  Poller& poller() { return poller_; }

  // Loop thread only. Runs task once at the end of this turn: after the
  // poller's batch, or after the handler that runs now. Asking again while it
  // waits changes nothing.
  void atTurnEnd(TurnEndTask& task);
  // The poller's batch, which ends the turn itself.
  void beginTurn() { inTurn_ = true; }
  void endTurn();

  // Loop thread only: a connection's protocol that another took over from,
  // let go of at the end of the turn, since its own call may still run.
  void retire(std::unique_ptr<Protocol> protocol);

  // Any thread: hands bytes to a connection of this loop, whose protocol
  // hears them on the loop's thread (Protocol::onPosted), in the order each
  // thread handed them. What comes while a batch waits joins it: a message
  // for many connections of this loop wakes it once.
  void post(std::shared_ptr<Connection> to, std::shared_ptr<const std::string> bytes);

 private:
  friend class EventLoopPool;
  [[noreturn]] void abortNotInLoopThread() const;
  void run();
  // Tells every tracked connection that the listener is stopping.
  void tellListenerStopping();
  // Closes every tracked connection, then stops the loop.
  void closeAllAndStop();
  // The tracked connections now: what they do may untrack others.
  std::vector<std::shared_ptr<LoopConnection>> trackedNow() const;
  // Takes a tracked connection out of the list and lets go of it at the turn's end.
  void unlink(LoopConnection& connection);
  void postTurnEnd();
  void deliverPosted();

  asio::io_context context_{1};
  std::unique_ptr<char[]> readBuffer_;
  Poller poller_{*this};
  LoopConnection* tracked_ = nullptr;  // the list's head
  TurnEndTask* firstTask_ = nullptr;   // in the order they asked
  TurnEndTask* lastTask_ = nullptr;
  std::vector<std::shared_ptr<LoopConnection>> untracked_;  // let go of at the turn's end
  std::vector<std::unique_ptr<Protocol>> retired_;          // and these
  bool inTurn_ = false;
  bool turnEndPosted_ = false;

  struct Posted {
    std::shared_ptr<Connection> to;
    std::shared_ptr<const std::string> bytes;
  };
  std::mutex postedMutex_;
  std::vector<Posted> posted_;     // guarded by postedMutex_
  bool wakePosted_ = false;        // guarded by postedMutex_
  std::vector<Posted> delivering_;  // loop thread: the batch being handed on
  std::thread thread_;
  std::thread::id owner_;
};

// The server's event loops, one per usable processor, started on creation.
class EventLoopPool {
 public:
  explicit EventLoopPool(std::size_t size);
  // Stops the loops if stop() was not called.
  ~EventLoopPool();

  // The processors in the affinity mask, no more than the cgroup CPU quota's
  // worth (loopCount): what the server's pool is sized to.
  static std::size_t usableProcessors();

  std::size_t size() const { return loops_.size(); }
  EventLoop& at(std::size_t index) { return *loops_[index]; }
  // Round robin: the loop for the next accepted connection. One caller thread.
  EventLoop& next();

  // Tells every connection on every loop that the listener is stopping. Any thread.
  void tellListenerStopping();
  // Whether every loop runs a posted no-op within limit: a loop stuck in a
  // handler does not. Blocks the caller for at most limit. Any thread but a
  // loop's own, and not once stop() has begun. A no-op that misses the limit
  // still runs when its loop gets to it, and costs nothing then.
  bool respondsWithin(std::chrono::steady_clock::duration limit);
  // Closes every connection on its own loop, so close notifications run, then
  // ends the loop threads. Any thread but a loop's own; once only.
  void stop();

 private:
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::size_t next_ = 0;
  bool stopped_ = false;
};

}  // namespace halvetra
