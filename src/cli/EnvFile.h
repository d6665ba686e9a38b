#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/RunEnvironment.h"
#include "log/LeveledLogger.h"

namespace halvetra {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// KEY=value lines. Blanks (not tabs) before a key and lines starting with "#"
// are skipped; the key runs to the next "=" even across lines; the value runs
// to the line's end, untrimmed. "..." loses its quotes and turns \n into a
// line feed, '...' only loses its quotes. Text with no further "=" ends it.
EnvPairs parseEnvironmentFile(std::string_view text);

// Reads ".env.<name>" and then ".env" from the working directory and sets each
// pair that is not already set, so neither file overrides the process
// environment and the first file wins over the second. Missing files are fine.
void loadEnvironmentFiles(const RunEnvironment& environment, const LeveledLogger& logger);

}  // namespace halvetra
