#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <future>

#include "app/MetricsServer.h"

namespace halvetra {
namespace {

TEST(MetricsServer, LoopCheckFailsWhileOneLoopIsStuckAndPassesOnceItRuns) {
  EventLoopPool loops(2);
  EXPECT_TRUE(everyLoopAnswers(loops, std::chrono::seconds(5)));

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  asio::post(loops.at(1).context(), [released] { released.wait(); });
  EXPECT_FALSE(everyLoopAnswers(loops, std::chrono::milliseconds(50)));

  release.set_value();
  // The no-op left behind by the failed check runs now, harmlessly.
  EXPECT_TRUE(everyLoopAnswers(loops, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace halvetra
