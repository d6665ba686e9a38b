/*
 * Gathers the process's memory, start time, CPU time and descriptor figures from /proc and system
 * calls. readProcessStats feeds the stat line and the boot time to parseProcessStat, which does no
 * I/O, then fills in the rest itself. Each source fails on its own, leaving its figures at 0.
 */
#include "metrics/ProcessStats.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "file/ReadFile.h"

namespace halvetra {

namespace {

// Reads the first word of each line and skips the rest until it meets "btime"; gives 0 when no
// such value can be read.
double bootTime() {
  std::istringstream lines(readRegularFileIfAny("/proc/stat").value_or(""));
  std::string key;
  double value = 0;
  while (lines >> key) {
    if (key == "btime" && lines >> value) return value;
    lines.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

}  // namespace

std::optional<ProcessStats> parseProcessStat(std::string_view statLine, long ticksPerSecond,
                                             long pageSize, double bootTimeSeconds) {
  // The command name, in parentheses, may hold blanks and parentheses itself:
  // the fields start after the last ')'.
  std::size_t close = statLine.rfind(')');
  // An unreadable stat file arrives as an empty line and ends here, as does a tick rate of -1 from
  // a failed sysconf; the rate is a divisor below.
  if (close == std::string_view::npos || ticksPerSecond <= 0) return std::nullopt;
  std::vector<unsigned long long> fields;  // fields[0] is field 4 of proc(5), ppid
  std::string_view rest = statLine.substr(close + 1);
  std::size_t at = rest.find_first_not_of(' ');
  if (at == std::string_view::npos) return std::nullopt;
  at = rest.find(' ', at);  // skip the state letter
  // Fields 4 to 24 make 21. Going one further would reach the resident set limit, whose unlimited
  // value does not fit a long long and would fail the parse.
  while (at != std::string_view::npos && fields.size() < 21) {
    at = rest.find_first_not_of(' ', at);
    if (at == std::string_view::npos) break;
    std::size_t end = rest.find_first_of(" \n", at);
    std::string_view token = rest.substr(at, end == std::string_view::npos ? end : end - at);
    // Parsed as signed because some fields may be negative, such as a terminal process group of
    // -1.
    long long number = 0;
    auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), number);
    if (ec != std::errc()) return std::nullopt;
    fields.push_back(static_cast<unsigned long long>(number));
    at = end;
  }
  if (fields.size() < 21) return std::nullopt;
  // proc(5): starttime 22, rss 24.
  const auto ticks = static_cast<double>(ticksPerSecond);
  ProcessStats stats;
  // Field n sits at index n - 4. With 100 ticks per second, a starttime of 12345 is 123.45 seconds
  // after boot.
  stats.startTimeSeconds = bootTimeSeconds + static_cast<double>(fields[22 - 4]) / ticks;
  stats.residentMemoryBytes = static_cast<double>(fields[24 - 4]) * static_cast<double>(pageSize);
  return stats;
}

ProcessStats readProcessStats() {
  ProcessStats stats = parseProcessStat(readRegularFileIfAny("/proc/self/stat").value_or(""),
                                        ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE), bootTime())
                           .value_or(ProcessStats{});
  timespec cpu{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0) {
    stats.cpuSeconds = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
  }
  std::error_code ec;
  double fds = 0;
  // The error_code overloads keep a failed open or step from throwing; either one ends the loop.
  // With descriptors 0, 1 and 2 open, four entries are counted and 3 is reported.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++fds;
  }
  // The listing itself held one descriptor open.
  stats.openFds = fds > 0 ? fds - 1 : 0;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    stats.maxFds = limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity()
                                                   : static_cast<double>(limit.rlim_cur);
  }
  return stats;
}

}  // namespace halvetra
