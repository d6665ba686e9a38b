#pragma once

#include <optional>
#include <string_view>

namespace halvetra {

// What the kernel says about this process, in the units Prometheus names use.
struct ProcessStats {
  double residentMemoryBytes = 0;
  double cpuSeconds = 0;        // user and system
  double startTimeSeconds = 0;  // since the Unix epoch
  double openFds = 0;
  double maxFds = 0;  // the soft limit; +Inf for none
};

// The start time and resident memory from a line of /proc/self/stat, given
// the clock ticks per second, the page size and the boot time (the "btime" of
// /proc/stat); nothing if the line is not one. The rest is left at 0: the
// line's CPU times come in whole ticks (10 ms), too coarse for a relay that
// has done a little.
std::optional<ProcessStats> parseProcessStat(std::string_view statLine, long ticksPerSecond,
                                             long pageSize, double bootTimeSeconds);

// The same, read from /proc now, with the CPU time from the process's own
// CPU clock (nanoseconds), the open descriptors counted and their limit;
// zeros for what cannot be read.
ProcessStats readProcessStats();

}  // namespace halvetra
