#pragma once

#include <string_view>

namespace halvetra {

// Severity of a log message, least severe first; the order is what thresholds compare.
enum class LogLevel { Trace, Debug, Info, Notice, Warning, Error, Critical };

// The word a log line shows for the level ("trace" ... "critical").
std::string_view levelWord(LogLevel level);

}  // namespace halvetra
