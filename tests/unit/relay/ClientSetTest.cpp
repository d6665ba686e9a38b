#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "relay/ClientSet.h"

namespace halvetra {
namespace {

// The set only needs identity; plain objects stand in for connections.
using Set = BasicClientSet<int>;

TEST(ClientSet, HoldsMembersByIdentity) {
  Set set;
  EXPECT_TRUE(set.snapshot().empty());
  auto a = std::make_shared<int>(7);
  auto b = std::make_shared<int>(7);  // equal value, different member
  set.insert(a);
  set.insert(a);
  set.insert(b);
  EXPECT_EQ(set.snapshot().size(), 2u);

  auto before = set.snapshot();
  set.remove(a);
  set.remove(a);
  set.remove(std::make_shared<int>(7));  // never a member
  set.insert(std::make_shared<int>(8));
  // A snapshot is a copy: later changes do not touch it.
  EXPECT_EQ(before.size(), 2u);
  EXPECT_NE(std::find(before.begin(), before.end(), a), before.end());
  auto after = set.snapshot();
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(std::find(after.begin(), after.end(), a), after.end());
  EXPECT_NE(std::find(after.begin(), after.end(), b), after.end());
  // Without a change in between, snapshots share one list instead of copying it.
  EXPECT_EQ(&*set.snapshot().begin(), &*after.begin());
}

TEST(ClientSet, KeepsInfoBesideEachMemberAndListsItWithIt) {
  BasicClientSet<int, char> set;
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);
  set.insert(a, 'a');
  set.insert(a, 'x');  // a member keeps its info
  set.insert(b, 'b');
  auto [members, info] = set.snapshotWith(*a);
  EXPECT_EQ(info, 'a');
  std::vector<std::pair<int*, char>> listed;
  for (const auto& entry : members) listed.emplace_back(entry.member.get(), entry.info);
  std::sort(listed.begin(), listed.end());
  std::vector<std::pair<int*, char>> expected = {{a.get(), 'a'}, {b.get(), 'b'}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);

  EXPECT_EQ(set.take(a), 'a');
  EXPECT_EQ(set.take(a), std::nullopt);
  int stranger = 1;
  EXPECT_EQ(set.snapshotWith(stranger).second, std::nullopt);
  EXPECT_EQ(set.snapshotWith(*b).first.size(), 1u);
}

// Threads change and read the set at once; run under ThreadSanitizer this
// shows the lock covers every operation.
TEST(ClientSet, TakesChangesFromManyThreads) {
  Set set;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&set] {
      for (int i = 0; i < 2000; ++i) {
        auto member = std::make_shared<int>(i);
        set.insert(member);
        EXPECT_FALSE(set.snapshot().empty());
        set.remove(member);
      }
      set.insert(std::make_shared<int>(-1));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(set.snapshot().size(), 4u);
}

}  // namespace
}  // namespace halvetra
