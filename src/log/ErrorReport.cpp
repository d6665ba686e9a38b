/*
 * Reduces an Error to one level and one text, and logs that as a single line.
 */
#include "log/ErrorReport.h"

namespace halvetra {

ErrorReport errorReport(const Error& error, LogLevel threshold) {
  if (error.leveledHelp) {
    const auto& help = *error.leveledHelp;
    return {help.level, threshold == LogLevel::Trace ? help.longHelp : help.shortHelp};
  }
  if (error.description) return {LogLevel::Error, *error.description};
  return {LogLevel::Error, error.printedForm};
}

void reportError(const LeveledLogger& logger, const Error& error, const LogMetadata& extra) {
  // The threshold picks the text here and is checked again in log, so a Debug report through an
  // Info logger writes nothing.
  ErrorReport report = errorReport(error, logger.threshold);
  log(logger, report.level, report.text, extra);
}

}  // namespace halvetra
