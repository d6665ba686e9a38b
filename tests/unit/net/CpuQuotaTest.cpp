/*
 * Runs cgroupCpuLimit against an in-memory map of paths to file contents, so cgroup v1, v2 and
 * hybrid layouts can be tested on any machine. The fake /proc/self/cgroup says which cgroup the
 * process is in, mountinfo says where the hierarchies are mounted, and the quota files sit at the
 * paths that follow from the two. The expected limit is the smallest quota divided by its period,
 * rounded up, or nothing when no quota applies. The last test combines such a limit with the
 * number of processors in the affinity mask.
 */
#include <gtest/gtest.h>

#include <map>

#include "net/CpuQuota.h"

namespace halvetra {
namespace {

using Files = std::map<std::string, std::string>;

// The reader keeps a reference to the map, so the map must outlive it. A path that is not in the
// map reads as nullopt, which is how a case expresses a missing file.
ReadWholeFile readFrom(const Files& files) {
  return [&files](const std::string& path) -> std::optional<std::string> {
    auto found = files.find(path);
    if (found == files.end()) return std::nullopt;
    return found->second;
  };
}

// A cgroup v2 machine: the unified hierarchy at /sys/fs/cgroup.
const std::string kUnifiedMounts =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "29 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate\n";

// A hybrid machine: v1 controllers, cpuset listed before cpu, and a unified
// hierarchy without the cpu controller.
const std::string kHybridMounts =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime shared:10 - cgroup cgroup rw,cpuset\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime shared:5 - cgroup2 cgroup2 rw\n";

// The process's own cgroup and its parent: a quota on either one limits the process.
const std::string kService = "/sys/fs/cgroup/system.slice/halvetra.service/cpu.max";
const std::string kSlice = "/sys/fs/cgroup/system.slice/cpu.max";

// The process in system.slice/halvetra.service on a v2 machine, with these cgroup files.
Files inService(Files files) {
  // The path after "0::" joined to the cgroup2 mount point gives the directory of kService. Both
  // entries are set here, so a case lists only its cpu.max files.
  files["/proc/self/cgroup"] = "0::/system.slice/halvetra.service\n";
  files["/proc/self/mountinfo"] = kUnifiedMounts;
  return files;
}

// The process in user.slice on the hybrid machine.
Files hybrid(Files files) {
  // The cpuset line comes first and names the root, while the cpu controller's line names
  // /user.slice. Taking the wrong line would miss the quota files placed under user.slice.
  files["/proc/self/cgroup"] = "3:cpuset:/\n1:cpu,cpuacct:/user.slice\n0::/user.slice\n";
  files["/proc/self/mountinfo"] = kHybridMounts;
  return files;
}

TEST(CgroupCpuLimit, RoundsTheSmallestQuotaOnTheWayToTheRootUp) {
  struct Case {
    const char* name;
    Files files;
    // nullopt means that no limit was found, which is different from a limit of some number.
    std::optional<std::size_t> expected;
  };
  const std::string v1 = "/sys/fs/cgroup/cpu,cpuacct/user.slice/";
  // 150000 / 100000 is 1.5 and rounds up to 2; 20000 / 100000 is 0.2 and gives 1. Quotas are
  // compared as ratios: 100000 / 50000 is 2 and beats 300000 / 100000, which is 3. The cases that
  // expect nothing for a cgroup outside the mount or above the root plant a quota of 1 at the path
  // a careless join would produce. Cutting /docker/abc off /docker/abcd as a plain prefix, for
  // instance, would leave "d" and find that file.
  const Case cases[] = {
      {"no cgroup files", {}, std::nullopt},
      {"max everywhere", inService({{kService, "max 100000\n"}, {kSlice, "max 100000\n"}}),
       std::nullopt},
      {"exact multiple", inService({{kService, "200000 100000\n"}}), 2},
      {"fraction rounds up", inService({{kService, "150000 100000\n"}}), 2},
      {"below one processor", inService({{kService, "20000 100000\n"}}), 1},
      {"quota on the parent slice",
       inService({{kService, "max 100000\n"}, {kSlice, "300000 100000\n"}}), 3},
      {"the service's smaller quota wins",
       inService({{kService, "100000 100000\n"}, {kSlice, "400000 100000\n"}}), 1},
      {"the slice's smaller quota wins, over another period",
       inService({{kService, "300000 100000\n"}, {kSlice, "100000 50000\n"}}), 2},
      // A container with a cgroup namespace of its own: its cgroup is the mount's root.
      {"root cgroup with a quota",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", kUnifiedMounts},
        {"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       2},
      {"root cgroup without cpu.max",
       {{"/proc/self/cgroup", "0::/\n"}, {"/proc/self/mountinfo", kUnifiedMounts}},
       std::nullopt},
      // A container without one: the mount shows only its own part of the tree.
      {"mount rooted at the container's cgroup",
       {{"/proc/self/cgroup", "0::/docker/abc\n"},
        {"/proc/self/mountinfo", "29 23 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/cpu.max", "150000 100000\n"}},
       2},
      {"cgroup outside the mount, its name sharing the root's start",
       {{"/proc/self/cgroup", "0::/docker/abcd\n"},
        {"/proc/self/mountinfo", "29 23 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/cpu.max", "100000 100000\n"},
        {"/sys/fs/cgroup/d/cpu.max", "100000 100000\n"}},
       std::nullopt},
      {"cgroup above the namespace's root",
       {{"/proc/self/cgroup", "0::/../sibling\n"},
        {"/proc/self/mountinfo", kUnifiedMounts},
        {"/sys/fs/cgroup/../sibling/cpu.max", "100000 100000\n"}},
       std::nullopt},
      {"v1 quota",
       hybrid({{v1 + "cpu.cfs_quota_us", "150000\n"}, {v1 + "cpu.cfs_period_us", "100000\n"}}), 2},
      {"v1 without a quota",
       hybrid({{v1 + "cpu.cfs_quota_us", "-1\n"}, {v1 + "cpu.cfs_period_us", "100000\n"}}),
       std::nullopt},
      {"v1 quota on the root, below the one in user.slice",
       hybrid({{v1 + "cpu.cfs_quota_us", "400000\n"},
               {v1 + "cpu.cfs_period_us", "100000\n"},
               {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "100000\n"},
               {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}}),
       1},
      {"v2 below v1",
       hybrid({{v1 + "cpu.cfs_quota_us", "300000\n"},
               {v1 + "cpu.cfs_period_us", "100000\n"},
               {"/sys/fs/cgroup/unified/user.slice/cpu.max", "100000 100000\n"}}),
       1},
  };
  for (const auto& c : cases) EXPECT_EQ(cgroupCpuLimit(readFrom(c.files)), c.expected) << c.name;
}

TEST(CgroupCpuLimit, IgnoresContentsThatDoNotParse) {
  // Each text goes into the service's cpu.max. They cover a missing period, a zero or negative
  // number, stray characters, and spacing other than one space between the two numbers.
  const char* malformed[] = {
      "",
      "max",
      "150000",
      "abc 100000",
      "150000 abc",
      "0 100000",
      "100000 0",
      "-1 100000",
      "150000  100000",
      "150000 100000 1",
      "1.5 1",
      " 150000 100000",
      "150000\t100000",
      "150000 100000\n\n",
  };
  for (const char* text : malformed) {
    // The slice's quota still counts past the service's broken file.
    Files files = inService({{kService, text}, {kSlice, "300000 100000\n"}});
    // A lenient parser would be caught by the number: reading "150000 100000 1" as 1.5 would give
    // 2 instead of the slice's 3.
    EXPECT_EQ(cgroupCpuLimit(readFrom(files)), 3u) << '"' << text << '"';
  }
  // Here the broken file is the only quota, so nothing is left to limit the process.
  Files v1 = hybrid({{"/sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_quota_us", "lots\n"},
                     {"/sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_period_us", "100000\n"}});
  EXPECT_EQ(cgroupCpuLimit(readFrom(v1)), std::nullopt);
}

TEST(LoopCount, FollowsTheAffinityMaskWithinTheQuota) {
  struct Case {
    std::size_t affinity;
    std::optional<std::size_t> cpuLimit;
    std::size_t expected;
  };
  // The result is the smaller of the two numbers but never below 1, so a limit of 0 or an empty
  // mask still gives one loop.
  const Case cases[] = {
      {15, std::nullopt, 15},  // no quota
      {15, 1, 1},
      {15, 2, 2},
      {4, 8, 4},  // a quota above the mask changes nothing
      {15, 0, 1},
      {0, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    // In the failure message a missing limit prints as 0, the same as a real limit of 0.
    EXPECT_EQ(loopCount(c.affinity, c.cpuLimit), c.expected)
        << c.affinity << " processors, limit " << c.cpuLimit.value_or(0);
  }
}

}  // namespace
}  // namespace halvetra
