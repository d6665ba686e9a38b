#include "net/CpuQuota.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "file/ReadFile.h"
#include "text/Decimal.h"

namespace halvetra {

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

bool hasPart(std::string_view text, char separator, std::string_view part) {
  auto parts = split(text, separator);
  return std::ranges::find(parts, part) != parts.end();
}

std::string_view withoutLineFeed(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

// A positive decimal count, the whole text.
std::optional<std::uint64_t> positiveCount(std::string_view text) {
  std::optional<std::uint64_t> value = parseDecimal<std::uint64_t>(text);
  if (value == 0u) return std::nullopt;
  return value;
}

std::optional<std::size_t> processorsFor(std::optional<std::uint64_t> quota,
                                         std::optional<std::uint64_t> period) {
  if (!quota || !period) return std::nullopt;
  return static_cast<std::size_t>(*quota / *period + (*quota % *period != 0));
}

// cgroup v2: "QUOTA PERIOD" in microseconds, or "max PERIOD" for none.
std::optional<std::size_t> cpuMaxLimit(const std::optional<std::string>& cpuMax) {
  if (!cpuMax) return std::nullopt;
  auto fields = split(withoutLineFeed(*cpuMax), ' ');
  if (fields.size() != 2) return std::nullopt;
  return processorsFor(positiveCount(fields[0]), positiveCount(fields[1]));
}

// cgroup v1: a quota of -1 is none.
std::optional<std::size_t> cfsLimit(const std::optional<std::string>& quota,
                                    const std::optional<std::string>& period) {
  if (!quota || !period) return std::nullopt;
  return processorsFor(positiveCount(withoutLineFeed(*quota)),
                       positiveCount(withoutLineFeed(*period)));
}

// Which hierarchy: the unified one, or v1's with the cpu controller.
enum class Hierarchy { Unified, CpuController };

// The process's cgroup in that hierarchy, from /proc/self/cgroup, whose
// lines read "ID:CONTROLLERS:PATH" ("0::PATH" for the unified one).
std::optional<std::string_view> cgroupPath(std::string_view procCgroup, Hierarchy hierarchy) {
  for (std::string_view line : split(procCgroup, '\n')) {
    std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view id = line.substr(0, first);
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    bool wanted = hierarchy == Hierarchy::Unified ? id == "0" && controllers.empty()
                                                  : hasPart(controllers, ',', "cpu");
    if (wanted) return line.substr(second + 1);
  }
  return std::nullopt;
}

// The part of path under a mount's root, "/" for the root itself; nullopt
// when the mount does not show it, or when it climbs out with "..".
std::optional<std::string_view> pathBelow(std::string_view path, std::string_view root) {
  if (!path.starts_with('/')) return std::nullopt;
  if (root != "/") {
    if (!path.starts_with(root)) return std::nullopt;
    path.remove_prefix(root.size());
    if (path.empty()) return "/";
    if (!path.starts_with('/')) return std::nullopt;  // a sibling whose name starts alike
  }
  if (hasPart(path, '/', "..")) return std::nullopt;
  return path;
}

// Where the process's cgroup sits on disk, from /proc/self/mountinfo:
// "ID PARENT DEV ROOT MOUNTPOINT OPTIONS [TAGS...] - FSTYPE SOURCE SUPEROPTIONS".
// Cgroup mount points and roots have no blanks, so nothing is unescaped.
struct CgroupDirectory {
  std::string mountPoint;
  std::string_view below;  // "/" when the cgroup is the mount's root
};

std::optional<CgroupDirectory> cgroupDirectory(std::string_view mountInfo, Hierarchy hierarchy,
                                               std::string_view path) {
  for (std::string_view line : split(mountInfo, '\n')) {
    auto fields = split(line, ' ');
    auto dash = std::ranges::find(fields, "-");
    if (dash - fields.begin() < 6 || fields.end() - dash < 4) continue;
    std::string_view type = dash[1];
    bool wanted = hierarchy == Hierarchy::Unified
                      ? type == "cgroup2"
                      : type == "cgroup" && hasPart(dash[3], ',', "cpu");
    if (!wanted) continue;
    if (auto below = pathBelow(path, fields[3]))
      return CgroupDirectory{std::string(fields[4]), *below};
  }
  return std::nullopt;
}

// The limit set in one cgroup directory of that hierarchy.
std::optional<std::size_t> limitIn(const ReadWholeFile& read, Hierarchy hierarchy,
                                   const std::string& directory) {
  if (hierarchy == Hierarchy::Unified) return cpuMaxLimit(read(directory + "/cpu.max"));
  return cfsLimit(read(directory + "/cpu.cfs_quota_us"), read(directory + "/cpu.cfs_period_us"));
}

// The smallest limit from the process's cgroup up to its mount's root.
std::optional<std::size_t> smallestLimit(const ReadWholeFile& read, std::string_view procCgroup,
                                         std::string_view mountInfo, Hierarchy hierarchy) {
  auto path = cgroupPath(procCgroup, hierarchy);
  auto cgroup = path ? cgroupDirectory(mountInfo, hierarchy, *path) : std::nullopt;
  if (!cgroup) return std::nullopt;
  std::optional<std::size_t> smallest;
  std::string_view below = cgroup->below;
  while (true) {
    std::string directory = cgroup->mountPoint;
    if (below != "/") directory += below;
    if (auto limit = limitIn(read, hierarchy, directory))
      smallest = std::min(smallest.value_or(*limit), *limit);
    if (below == "/") return smallest;
    below = below.substr(0, std::max<std::size_t>(below.rfind('/'), 1));
  }
}

// mountinfo has a line per mount, which on a host full of containers runs
// past the usual bound.
constexpr std::size_t kMaxCgroupFileBytes = std::size_t{16} << 20;

std::optional<std::string> readCgroupFile(const std::string& path) {
  return readRegularFileIfAny(path, kMaxCgroupFileBytes);
}

}  // namespace

std::optional<std::size_t> cgroupCpuLimit(const ReadWholeFile& read) {
  auto procCgroup = read("/proc/self/cgroup");
  auto mountInfo = read("/proc/self/mountinfo");
  if (!procCgroup || !mountInfo) return std::nullopt;

  auto unified = smallestLimit(read, *procCgroup, *mountInfo, Hierarchy::Unified);
  auto cpuController = smallestLimit(read, *procCgroup, *mountInfo, Hierarchy::CpuController);
  if (unified && cpuController) return std::min(*unified, *cpuController);
  return unified ? unified : cpuController;
}

std::optional<std::size_t> cgroupCpuLimit() { return cgroupCpuLimit(readCgroupFile); }

std::size_t loopCount(std::size_t affinityProcessors, std::optional<std::size_t> cpuLimit) {
  std::size_t count = std::min(affinityProcessors, cpuLimit.value_or(affinityProcessors));
  return std::max<std::size_t>(count, 1);
}

}  // namespace halvetra
