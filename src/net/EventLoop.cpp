#include "net/EventLoop.h"

#include <sched.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include "log/LeveledLogger.h"
#include "net/Connection.h"
#include "net/CpuQuota.h"

namespace halvetra {

EventLoop::EventLoop(Runner runner) : readBuffer_(new char[kReadBufferBytes]) {
  if (runner == Runner::Caller) {
    owner_ = std::this_thread::get_id();
    return;
  }
  thread_ = std::thread([this] { run(); });
  // Set before anything is posted to the loop, so every handler sees it.
  owner_ = thread_.get_id();
}

EventLoop::~EventLoop() {
  if (thread_.joinable()) {
    asio::post(context_, [this] { closeAllAndStop(); });
    thread_.join();
  } else if (inLoopThread()) {
    closeAllAndStop();  // a loop its caller runs
  }
  while (tracked_) unlink(*tracked_);  // whatever no one closed goes with the loop
  untracked_.clear();
  retired_.clear();
}

void EventLoop::abortNotInLoopThread() const {
  std::fputs("halvetra: a loop-only call came from another thread\n", stderr);
  std::abort();
}

void EventLoop::run() {
  auto work = asio::make_work_guard(context_);
  // A handler that throws (out of memory, say) costs what it was doing, not
  // the loop and every connection on it.
  while (true) {
    try {
      context_.run();
      return;
    } catch (const std::exception& e) {
      log(makeLogger(std::string(kApplicationLabel)), LogLevel::Error,
          std::string("Event loop handler failed: ") + e.what());
    }
  }
}

void EventLoop::track(std::shared_ptr<LoopConnection> connection) {
  assertInLoopThread();
  LoopConnection* added = connection.get();
  if (added->heldByLoop_) return;
  added->heldByLoop_ = std::move(connection);
  added->next_ = tracked_;
  if (tracked_) tracked_->previous_ = added;
  tracked_ = added;
}

void EventLoop::untrack(LoopConnection* connection) {
  assertInLoopThread();
  if (connection->heldByLoop_) unlink(*connection);
}

void EventLoop::unlink(LoopConnection& connection) {
  if (connection.previous_) {
    connection.previous_->next_ = connection.next_;
  } else {
    tracked_ = connection.next_;
  }
  if (connection.next_) connection.next_->previous_ = connection.previous_;
  connection.previous_ = connection.next_ = nullptr;
  // Often the last reference, and the connection is still in one of its own calls.
  untracked_.push_back(std::move(connection.heldByLoop_));
  if (!inTurn_ && !turnEndPosted_) postTurnEnd();
}

void EventLoop::atTurnEnd(TurnEndTask& task) {
  if (task.waiting_) return;
  task.waiting_ = true;
  task.nextTask_ = nullptr;
  if (lastTask_) {
    lastTask_->nextTask_ = &task;
  } else {
    firstTask_ = &task;
  }
  lastTask_ = &task;
  if (!inTurn_ && !turnEndPosted_) postTurnEnd();
}

void EventLoop::postTurnEnd() {
  turnEndPosted_ = true;
  asio::post(context_, [this] {
    turnEndPosted_ = false;
    endTurn();
  });
}

void EventLoop::retire(std::unique_ptr<Protocol> protocol) {
  retired_.push_back(std::move(protocol));
  if (!inTurn_ && !turnEndPosted_) postTurnEnd();
}

void EventLoop::post(std::shared_ptr<Connection> to, std::shared_ptr<const std::string> bytes) {
  {
    std::lock_guard lock(postedMutex_);
    posted_.push_back({std::move(to), std::move(bytes)});
    if (std::exchange(wakePosted_, true)) return;
  }
  asio::post(context_, [this] { deliverPosted(); });
}

void EventLoop::deliverPosted() {
  {
    std::lock_guard lock(postedMutex_);
    delivering_.swap(posted_);
    wakePosted_ = false;
  }
  beginTurn();  // their writes leave together at the end of it
  for (auto& item : delivering_) item.to->deliverPosted(std::move(item.bytes));
  // The connections go before the turn's end lets any of them go.
  delivering_.clear();
  endTurn();
}

void EventLoop::endTurn() {
  inTurn_ = true;  // what the tasks ask for runs in this same end
  while (TurnEndTask* task = firstTask_) {
    firstTask_ = task->nextTask_;
    if (!firstTask_) lastTask_ = nullptr;
    task->waiting_ = false;
    task->atTurnEnd();
  }
  // Tasks are done with them: the untracked connections may go now.
  retired_.clear();
  while (!untracked_.empty()) {
    auto released = std::move(untracked_);
    released.clear();
  }
  inTurn_ = false;
}

std::vector<std::shared_ptr<LoopConnection>> EventLoop::trackedNow() const {
  std::vector<std::shared_ptr<LoopConnection>> all;
  for (LoopConnection* c = tracked_; c; c = c->next_) all.push_back(c->heldByLoop_);
  return all;
}

void EventLoop::tellListenerStopping() {
  for (auto& connection : trackedNow()) connection->onListenerStopping();
}

void EventLoop::closeAllAndStop() {
  for (auto& connection : trackedNow()) connection->closeNow();
  while (tracked_) unlink(*tracked_);
  endTurn();
  context_.stop();
}

EventLoopPool::EventLoopPool(std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) loops_.push_back(std::make_unique<EventLoop>());
}

EventLoopPool::~EventLoopPool() { stop(); }

// The processors this process may run on, and no more than its CPU quota's
// worth: a relay pinned to one core, or given one core's worth of time on
// many, gets one loop, so its loops never take turns behind each other's backs.
std::size_t EventLoopPool::usableProcessors() {
  std::size_t affinity = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    affinity = static_cast<std::size_t>(CPU_COUNT(&set));
  } else if (long n = ::sysconf(_SC_NPROCESSORS_ONLN); n > 0) {
    affinity = static_cast<std::size_t>(n);
  }
  return loopCount(affinity, cgroupCpuLimit());
}

EventLoop& EventLoopPool::next() {
  EventLoop& loop = *loops_[next_];
  next_ = (next_ + 1) % loops_.size();
  return loop;
}

void EventLoopPool::tellListenerStopping() {
  for (auto& loop : loops_) {
    asio::post(loop->context(), [l = loop.get()] { l->tellListenerStopping(); });
  }
}

bool EventLoopPool::respondsWithin(std::chrono::steady_clock::duration limit) {
  // Shared with the no-ops, which may run after the caller has given up.
  struct Replies {
    std::mutex mutex;
    std::condition_variable allIn;
    std::size_t pending = 0;
  };
  auto replies = std::make_shared<Replies>();
  replies->pending = loops_.size();
  for (auto& loop : loops_) {
    asio::post(loop->context(), [replies] {
      {
        std::lock_guard lock(replies->mutex);
        --replies->pending;
      }
      replies->allIn.notify_one();
    });
  }
  std::unique_lock lock(replies->mutex);
  return replies->allIn.wait_for(lock, limit, [&] { return replies->pending == 0; });
}

void EventLoopPool::stop() {
  if (stopped_) return;
  stopped_ = true;
  // Every loop is told before any is joined, and none is destroyed until the
  // pool is: a loop still running may post to one that has already stopped.
  for (auto& loop : loops_) {
    asio::post(loop->context(), [l = loop.get()] { l->closeAllAndStop(); });
  }
  for (auto& loop : loops_) loop->thread_.join();
}

}  // namespace halvetra
