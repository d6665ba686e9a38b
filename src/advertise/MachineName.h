#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvetra {

// The name when the platform gives none.
inline constexpr std::string_view kUnnamedMachine = "Unnamed";

// Where the machine's user-visible name can come from, in order of preference.
struct MachineNameSources {
  std::optional<std::string> machineInfo;  // the text of /etc/machine-info, if readable
  std::optional<std::string> hostName;     // gethostname, if it answered
};

// The pretty host name (PRETTY_HOSTNAME in machine-info) when set, else the
// host name, else "Unnamed". An empty host name counts as a name.
std::string localMachineName(const MachineNameSources& sources);

// The same, from this machine.
std::string localMachineName();

}  // namespace halvetra
