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
};

// The fields of /proc/self/stat that ProcessStats holds, given the clock
// ticks per second, the page size and the boot time (the "btime" of
// /proc/stat); nothing if the line is not one. openFds is left at 0.
std::optional<ProcessStats> parseProcessStat(std::string_view statLine, long ticksPerSecond,
                                             long pageSize, double bootTimeSeconds);

// The same, read from /proc now; zeros for what cannot be read.
ProcessStats readProcessStats();

}  // namespace halvetra
