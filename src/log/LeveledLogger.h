#pragma once

#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

#include "log/LogLevel.h"

namespace halvetra {

class ConsoleLogSink;

using LogMetadata = std::map<std::string, std::string>;

inline constexpr std::string_view kApplicationLabel = "net.halvetra.application";
inline constexpr std::string_view kDirectoryConfigLabel = "net.halvetra.directory-config";

// A small value, copied freely: a request's logger is a copy of the
// application's logger with a request id added to its metadata.
struct LeveledLogger {
  std::string label;
  LogLevel threshold = LogLevel::Info;
  LogMetadata metadata;
  ConsoleLogSink* sink = nullptr;  // never null in a logger from makeLogger
};

// A logger with the fixed threshold "info" and no metadata, writing to standard output.
LeveledLogger makeLogger(std::string label);
// The same, writing to the given sink (which must outlive the logger).
LeveledLogger makeLogger(std::string label, ConsoleLogSink& sink);

inline bool isEnabled(const LeveledLogger& logger, LogLevel level) {
  return level >= logger.threshold;
}

// One log line, without its line feed:
//   TIME LEVEL LABEL : [key=value ...] MESSAGE
// with TIME in strftime's "%Y-%m-%dT%H:%M:%S%z" of localTime. The line ends at
// a NUL, as a C string would; a line feed in the message is kept as it is.
std::string formatLogLine(const std::tm& localTime, LogLevel level, std::string_view label,
                          const LogMetadata& metadata, std::string_view message);

// Writes one line if level reaches the logger's threshold; extra metadata is
// merged over the logger's own, the call's value winning. Never fails.
void log(const LeveledLogger& logger, LogLevel level, std::string_view message,
         const LogMetadata& extra = {});

// The same, for a message that costs something to build: makeMessage runs only
// when the line will be written.
template <typename MakeMessage>
requires std::is_invocable_r_v<std::string, MakeMessage>
void log(const LeveledLogger& logger, LogLevel level, MakeMessage&& makeMessage,
         const LogMetadata& extra = {}) {
  if (!isEnabled(logger, level)) return;
  log(logger, level, std::string_view(makeMessage()), extra);
}

}  // namespace halvetra
