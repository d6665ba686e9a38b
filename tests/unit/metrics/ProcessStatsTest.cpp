#include <gtest/gtest.h>
#include <sys/resource.h>

#include <ctime>

#include "metrics/ProcessStats.h"

namespace halvetra {
namespace {

// Fields 1-24 of proc(5), with a command name that holds ") (" and blanks.
// starttime 1000 ticks, rss 300 pages.
constexpr const char* kStat =
    "4242 (a) (b c) S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 50 0 0 20 0 3 0 1000 "
    "123456789 300 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";

TEST(ProcessStats, ReadsTheStatLine) {
  auto stats = parseProcessStat(kStat, 100, 4096, 1'700'000'000);
  ASSERT_TRUE(stats);
  EXPECT_DOUBLE_EQ(stats->startTimeSeconds, 1'700'000'010.0);
  EXPECT_DOUBLE_EQ(stats->residentMemoryBytes, 300.0 * 4096);
}

TEST(ProcessStats, RefusesWhatIsNotAStatLine) {
  for (const char* line : {"", "4242 (a", "4242 (a) S 1 2 3",
                           "4242 (a) S 1 x 3 4 5 6 7 8 9 10 11 "
                           "12 13 14 15 16 17 18 19 20 21 22"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(parseProcessStat(line, 100, 4096, 0));
  }
}

TEST(ProcessStats, ReadsThisProcess) {
  // The C library's clock() counts this process's CPU time in microseconds:
  // the figure lies between two readings of it, where one in whole ticks of
  // 10 ms would fall short of the first.
  const auto cpuNow = [] { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; };
  double before = cpuNow();
  ProcessStats stats = readProcessStats();
  double after = cpuNow();
  EXPECT_GT(stats.cpuSeconds, 0);
  EXPECT_GE(stats.cpuSeconds, before);
  EXPECT_LE(stats.cpuSeconds, after + 1e-6);
  EXPECT_GT(stats.residentMemoryBytes, 0);
  EXPECT_GE(stats.openFds, 3);  // standard input, output and error at least
  EXPECT_GT(stats.startTimeSeconds, 1'600'000'000);
}

// The relay raises its soft limit to the hard one at start, where the two
// agree; here they differ, and the soft one is the limit that holds.
TEST(ProcessStats, MaxFdsIsTheSoftLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GT(saved.rlim_cur, 64u);
  rlimit lowered = saved;
  lowered.rlim_cur = saved.rlim_cur - 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  double maxFds = readProcessStats().maxFds;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(maxFds, static_cast<double>(lowered.rlim_cur));
}

}  // namespace
}  // namespace halvetra
