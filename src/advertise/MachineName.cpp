/*
 * Settles the machine's display name by collecting two optional sources from the system and
 * passing them to an overload that works on its argument alone, which tries the parsed
 * machine-info text first, then the host name, then a fixed fallback.
 */
#include "advertise/MachineName.h"

#include <unistd.h>

#include <climits>

#include "file/ReadFile.h"

namespace halvetra {

namespace {

// PRETTY_HOSTNAME from machine-info, an environment-style file whose values
// may be quoted as a shell would.
std::optional<std::string> prettyHostName(std::string_view text) {
  constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
  std::optional<std::string> found;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    std::string value;
    char quote = 0;
    // quote holds the open quote character, or 0 outside quotes. A backslash stays literal inside
    // single quotes and at the end of the line; elsewhere "A \"B\"" gives A "B".
    for (std::size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote != '\'' && i + 1 < line.size()) {
        value += line[++i];
      } else {
        value += c;
      }
    }
    found = value;  // the last assignment wins, as in a shell
  }
  // Checked after the loop, so an empty last assignment also cancels an earlier filled one.
  if (found && found->empty()) return std::nullopt;  // set but empty means unset
  return found;
}

}  // namespace

std::string localMachineName(const MachineNameSources& sources) {
  if (sources.machineInfo) {
    if (auto pretty = prettyHostName(*sources.machineInfo)) return *pretty;
  }
  if (sources.hostName) return *sources.hostName;
  return std::string(kUnnamedMachine);
}

std::string localMachineName() {
  MachineNameSources sources;
  sources.machineInfo = readRegularFileIfAny("/etc/machine-info");
  // One byte is kept back, so the zeroed buffer stays terminated even if gethostname cuts a long
  // name without ending it.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0) sources.hostName = host;
  return localMachineName(sources);
}

}  // namespace halvetra
