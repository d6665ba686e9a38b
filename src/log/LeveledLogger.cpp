/*
 * Turns a message into one finished text line and queues it on a ConsoleLogSink. The logger
 * carries the label, threshold, metadata and sink; log checks the threshold, takes the local time,
 * merges metadata, has formatLogLine build the line and ends it with a line feed.
 */
#include "log/LeveledLogger.h"

#include "log/ConsoleLogSink.h"

namespace halvetra {

std::string_view levelWord(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "trace";
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Info:
      return "info";
    case LogLevel::Notice:
      return "notice";
    case LogLevel::Warning:
      return "warning";
    case LogLevel::Error:
      return "error";
    case LogLevel::Critical:
      return "critical";
  }
  // Reached only by a value outside the enumerators, as a cast could make.
  return "unknown";
}

LeveledLogger makeLogger(std::string label) {
  return makeLogger(std::move(label), ConsoleLogSink::standardOutput());
}

LeveledLogger makeLogger(std::string label, ConsoleLogSink& sink) {
  return LeveledLogger{std::move(label), LogLevel::Info, {}, &sink};
}

std::string formatLogLine(const std::tm& localTime, LogLevel level, std::string_view label,
                          const LogMetadata& metadata, std::string_view message) {
  char stamp[255];
  std::size_t stampLength = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &localTime);

  std::string line;
  // The 16 covers the blanks, the colon, the longest level word (8) and the line feed log adds;
  // metadata may still make the string grow.
  line.reserve(stampLength + label.size() + message.size() + 16);
  line.append(stamp, stampLength);
  line += ' ';
  line += levelWord(level);
  line += ' ';
  line += label;
  line += " :";
  for (const auto& [key, value] : metadata) {
    line += ' ';
    line += key;
    line += '=';
    line += value;
  }
  line += ' ';
  line += message;
  // The cut applies to the whole line, so a NUL in a metadata value also drops the message after
  // it.
  if (auto nul = line.find('\0'); nul != std::string::npos) line.resize(nul);
  return line;
}

void log(const LeveledLogger& logger, LogLevel level, std::string_view message,
         const LogMetadata& extra) {
  if (!isEnabled(logger, level)) return;

  std::time_t now = std::time(nullptr);
  std::tm localTime{};
  localtime_r(&now, &localTime);

  std::string line;
  if (extra.empty()) {
    line = formatLogLine(localTime, level, logger.label, logger.metadata, message);
  } else {
    LogMetadata merged = extra;
    // A map's insert skips keys already present: extra {id=2} over the logger's {id=1, room=a}
    // gives id=2 room=a.
    merged.insert(logger.metadata.begin(), logger.metadata.end());  // keeps the call's values
    line = formatLogLine(localTime, level, logger.label, merged, message);
  }
  line += '\n';
  logger.sink->write(line);
}

}  // namespace halvetra
