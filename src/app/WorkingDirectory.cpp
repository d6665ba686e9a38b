#include "app/WorkingDirectory.h"

#include <unistd.h>

#include <climits>

#include "log/LeveledLogger.h"
#include "text/ControlCharacters.h"
#include "text/KeptTexts.h"

namespace halvetra {

namespace {

// True when one of the path's folders is the build folder itself.
bool hasBuildFolder(std::string_view path) {
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    if (path.substr(0, slash) == kBuildFolderName) return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace

std::optional<std::string> buildFolderWarning(std::string_view workingDirectory) {
  if (!hasBuildFolder(workingDirectory)) return std::nullopt;
  std::string warning(kept::kBuildFolderWarning);
  appendEscapingControlCharacters(warning, workingDirectory);
  return warning;
}

void warnIfStartedInBuildFolder() {
  char buffer[PATH_MAX];
  const char* cwd = ::getcwd(buffer, sizeof buffer) ? buffer : "./";
  if (auto warning = buildFolderWarning(cwd)) {
    // The directory logger exists only when it has something to say.
    log(makeLogger(std::string(kDirectoryConfigLabel)), LogLevel::Warning, *warning);
  }
}

}  // namespace halvetra
