#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvetra {

// The folder the build writes into (the presets' binary folders live under it).
inline constexpr std::string_view kBuildFolderName = "_build";

// The directory logger's warning for a process whose working directory is the
// build folder or lies inside it, where it will find no environment file; nothing
// otherwise. An unreadable working directory is passed as "./".
std::optional<std::string> buildFolderWarning(std::string_view workingDirectory);

// Logs buildFolderWarning for the process's working directory, if there is one.
void warnIfStartedInBuildFolder();

}  // namespace halvetra
