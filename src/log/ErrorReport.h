#pragma once

#include <string>

#include "log/Error.h"
#include "log/LeveledLogger.h"

namespace halvetra {

struct ErrorReport {
  LogLevel level;
  std::string text;
};

// What reportError writes for error through a logger whose threshold is given:
//   1. an error with its own level and help: that level, the short help (the
//      long help when the threshold is "trace");
//   2. a description, then 3. the printed form, each at "error".
ErrorReport errorReport(const Error& error, LogLevel threshold);

// Writes the one log line about error that errorReport describes.
void reportError(const LeveledLogger& logger, const Error& error, const LogMetadata& extra = {});

}  // namespace halvetra
