#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace halvetra {

// A whole file's text, or nullopt when it cannot be read.
using ReadWholeFile = std::function<std::optional<std::string>(const std::string& path)>;

// The processors' worth of time that this process's cgroups allow it, rounded
// up: a quota of 150 ms per 100 ms period is 1.5, so 2. A quota set on any
// cgroup from the process's own up to the root of its hierarchy applies, so
// the smallest along that path wins. Both cgroup v2 (cpu.max) and v1's cpu
// controller (cpu.cfs_quota_us over cpu.cfs_period_us) count, each found
// where /proc/self/mountinfo says it is mounted. nullopt when nothing on the
// way sets a quota; contents that do not parse set none. Every file, the two
// under /proc/self included, is read through read.
std::optional<std::size_t> cgroupCpuLimit(const ReadWholeFile& read);

// The same, from this machine's files.
std::optional<std::size_t> cgroupCpuLimit();

// One loop per processor in the affinity mask, no more than the quota's
// worth of processors, and at least one.
std::size_t loopCount(std::size_t affinityProcessors, std::optional<std::size_t> cpuLimit);

}  // namespace halvetra
