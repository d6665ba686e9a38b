// The loop's list of connections: what it holds, what it tells them, and
// what it lets go of. The connections are the smallest that keep the
// contract: closing takes one off its loop's list, once.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "net/EventLoop.h"

namespace halvetra {
namespace {

using namespace std::chrono_literals;

// What a loop told one connection; outlives it.
struct Seen {
  int stops = 0;
  int closes = 0;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& seen, std::ostream* out) {
  *out << seen.stops << " told the listener stops, " << seen.closes << " closes";
}

class TestConnection final : public LoopConnection {
 public:
  TestConnection(EventLoop& loop, Seen& seen) : loop_(loop), seen_(seen) {}

  void onListenerStopping() override {
    ++seen_.stops;
    if (onGoAway) onGoAway();
  }
  void closeNow() override { close(); }

  void close() {
    if (closed_) return;
    closed_ = true;
    ++seen_.closes;
    if (onClose) onClose();
    loop_.untrack(this);
  }

  // What the listener's stop and closing do besides; they must not hold a connection.
  std::function<void()> onGoAway;
  std::function<void()> onClose;

 private:
  EventLoop& loop_;
  Seen& seen_;
  bool closed_ = false;
};

// Runs fn on loop's thread (here, for a loop the test runs) and waits for it.
void onLoop(EventLoop& loop, std::function<void()> fn) {
  if (loop.inLoopThread()) {
    fn();
    return;
  }
  std::packaged_task<void()> task(std::move(fn));
  auto done = task.get_future();
  asio::post(loop.context(), [&task] { task(); });
  if (done.wait_for(60s) != std::future_status::ready) {
    std::fputs("the loop did not answer within a minute\n", stderr);
    std::abort();
  }
}

// Tracked on its loop; the loop's reference is the only one.
std::weak_ptr<TestConnection> tracked(EventLoop& loop, Seen& seen,
                                      std::function<void(TestConnection&)> setUp = {}) {
  std::weak_ptr<TestConnection> out;
  onLoop(loop, [&] {
    auto connection = std::make_shared<TestConnection>(loop, seen);
    if (setUp) setUp(*connection);
    loop.track(connection);
    loop.track(connection);  // again: still once
    out = connection;
  });
  return out;
}

// Every subset of three untracked, from anywhere in the list: the loop lets
// go of those at the end of its turn, not inside the call that untracked
// them, and closes the rest, once each, when it ends.
TEST(EventLoop, ClosesWhatIsStillTrackedWhenItEndsAndLetsGoOfTheRest) {
  for (unsigned untracked = 0; untracked < 8; ++untracked) {
    SCOPED_TRACE(untracked);
    Seen seen[3];
    std::weak_ptr<TestConnection> held[3];
    {
      EventLoop loop(EventLoop::Runner::Caller);
      for (int i = 0; i < 3; ++i) held[i] = tracked(loop, seen[i]);
      Seen never;
      TestConnection stranger(loop, never);
      loop.untrack(&stranger);  // never tracked: nothing happens
      for (int i = 0; i < 3; ++i) {
        if ((untracked & (1u << i)) == 0) continue;
        auto connection = held[i].lock();
        loop.untrack(connection.get());
        loop.untrack(connection.get());
      }
      for (int i = 0; i < 3; ++i) EXPECT_FALSE(held[i].expired()) << i << " within the turn";
      loop.context().restart();
      loop.context().poll();
      for (int i = 0; i < 3; ++i) EXPECT_EQ(held[i].expired(), (untracked & (1u << i)) != 0) << i;
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(seen[i].closes, (untracked & (1u << i)) != 0 ? 0 : 1) << i;
      EXPECT_EQ(seen[i].stops, 0) << i;
      EXPECT_TRUE(held[i].expired()) << i;
    }
  }
}

// One connection's close closes another (untracking it) and tracks a new
// one, while the loop is closing everything: whichever the loop reaches
// first, each is closed once, and none outlives the loop.
TEST(EventLoop, ClosingEverythingCopesWithAConnectionThatClosesAnother) {
  for (auto runner : {EventLoop::Runner::Caller, EventLoop::Runner::Own}) {
    for (bool closerFirst : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << (runner == EventLoop::Runner::Own ? "own thread" : "caller")
                   << (closerFirst ? ", closer tracked first" : ", closer last"));
      Seen closerSeen, otherSeen, freshSeen;
      std::weak_ptr<TestConnection> closer, other, fresh;
      {
        EventLoop loop(runner);
        auto closesOther = [&](TestConnection& connection) {
          connection.onClose = [&loop, &other, &fresh, &freshSeen] {
            if (auto victim = other.lock()) victim->close();
            auto added = std::make_shared<TestConnection>(loop, freshSeen);
            loop.track(added);
            fresh = added;
          };
        };
        if (closerFirst) closer = tracked(loop, closerSeen, closesOther);
        other = tracked(loop, otherSeen);
        if (!closerFirst) closer = tracked(loop, closerSeen, closesOther);
      }
      EXPECT_EQ(closerSeen.closes, 1);
      EXPECT_EQ(otherSeen.closes, 1);
      EXPECT_TRUE(closer.expired());
      EXPECT_TRUE(other.expired());
      EXPECT_TRUE(fresh.expired()) << "tracked while the loop closed everything, and kept";
    }
  }
}

// The listener's stop reaches each tracked connection on every loop once, including one
// that closes itself on it, as an idle HTTP connection does; a connection
// let go of before hears nothing. The pool's stop then closes the rest.
TEST(EventLoop, TheListenersStopReachesEveryTrackedConnectionOnce) {
  EventLoopPool pool(3);
  struct OnLoop {
    Seen staying[2], closing, gone;
    std::weak_ptr<TestConnection> closingOne, goneOne;
  };
  std::vector<OnLoop> loops(pool.size());
  for (std::size_t l = 0; l < pool.size(); ++l) {
    EventLoop& loop = pool.at(l);
    OnLoop& on = loops[l];
    tracked(loop, on.staying[0]);
    on.closingOne = tracked(loop, on.closing, [&](TestConnection& connection) {
      connection.onGoAway = [&connection] { connection.close(); };
    });
    tracked(loop, on.staying[1]);
    on.goneOne = tracked(loop, on.gone);
    onLoop(loop, [&] { loop.untrack(on.goneOne.lock().get()); });
  }

  auto expectOnEveryLoop = [&](Seen staying, Seen closing) {
    for (std::size_t l = 0; l < loops.size(); ++l) {
      SCOPED_TRACE(l);
      const OnLoop& on = loops[l];
      EXPECT_EQ(on.staying[0], staying);
      EXPECT_EQ(on.staying[1], staying);
      EXPECT_EQ(on.closing, closing);
      EXPECT_TRUE(on.closingOne.expired());
      EXPECT_EQ(on.gone, Seen{});
      EXPECT_TRUE(on.goneOne.expired());
    }
  };
  pool.tellListenerStopping();
  // What is posted after it runs after it on each loop.
  ASSERT_TRUE(pool.respondsWithin(60s));
  expectOnEveryLoop({1, 0}, {1, 1});
  pool.stop();
  expectOnEveryLoop({1, 1}, {1, 1});
}

}  // namespace
}  // namespace halvetra
