#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <chrono>
#include <latch>

#include "net/EventLoop.h"

namespace halvetra {
namespace {

using namespace std::chrono_literals;

TEST(EventLoopPool, RespondsWhenEveryLoopIsFree) {
  EventLoopPool pool(2);
  EXPECT_TRUE(pool.respondsWithin(5s));
}

TEST(EventLoopPool, ProbeFailsWithinItsLimitWhileALoopIsStuckAndPassesOnceItIsFree) {
  EventLoopPool pool(2);
  std::latch release(1);
  asio::post(pool.at(1).context(), [&release] { release.wait(); });

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool.respondsWithin(100ms));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 5s);  // gave up at its limit, not when the loop came back

  release.count_down();
  // The no-op left behind by the failed probe runs now, after its caller is gone.
  EXPECT_TRUE(pool.respondsWithin(5s));
}

}  // namespace
}  // namespace halvetra
