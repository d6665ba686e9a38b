/*
 * Checks that counts made on many threads add up, and that the blocks holding them are reused once
 * a thread ends.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "metrics/Counters.h"

namespace halvetra {
namespace {

// The totals are the process's, shared with every other test: compare differences.
TEST(Counters, SumsEveryThreadIncludingThoseThatEnded) {
  std::uint64_t before = total(counterTotals(), Counter::Deliveries);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] {
      for (int n = 0; n < 1000; ++n) count(Counter::Deliveries);
      count(Counter::Deliveries, 5);
    });
  }
  for (auto& thread : threads) thread.join();
  count(Counter::Deliveries, 2);
  // Each thread adds 1000 + 5 and this one 2, so 4022 in all.
  EXPECT_EQ(total(counterTotals(), Counter::Deliveries) - before, 4u * 1005u + 2u);
}

TEST(Counters, ThreadsThatComeAndGoReuseBlocks) {
  auto countOnce = [] { std::thread([] { count(Counter::PeersJoined); }).join(); };
  // Leaves a block free before the number is taken; the threads below run one at a time and can
  // share it.
  countOnce();
  std::size_t blocks = counterBlocks();
  std::uint64_t before = total(counterTotals(), Counter::PeersJoined);
  for (int i = 0; i < 200; ++i) countOnce();
  EXPECT_EQ(counterBlocks(), blocks);
  // Reusing a block must not clear what earlier threads counted.
  EXPECT_EQ(total(counterTotals(), Counter::PeersJoined) - before, 200u);
}

}  // namespace
}  // namespace halvetra
