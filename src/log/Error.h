#pragma once

#include <optional>
#include <string>

#include "log/LogLevel.h"
#include "text/Expected.h"

namespace halvetra {

// A failure of the front end (command line, listener, request handling),
// passed upward as a value (an Expected's error) and reported once where it
// is handled.
//
// Kinds of errors know different things about themselves; reportError asks in
// a fixed order and uses the first answer it gets (see errorReport). Build one
// with the factory that fits the kind.
struct Error {
  // An error that says how loudly it wants to be logged, with a short help text
  // and a longer one for the most verbose log.
  struct LeveledHelp {
    LogLevel level;
    std::string shortHelp;
    std::string longHelp;
  };

  std::optional<LeveledHelp> leveledHelp;
  std::optional<std::string> description;
  // How the error prints when nothing else is known of it, e.g. its identifier.
  std::string printedForm;

  static Error withDescription(std::string text) {
    Error e;
    e.description = text;
    e.printedForm = std::move(text);
    return e;
  }
  static Error withPrintedForm(std::string text) {
    Error e;
    e.printedForm = std::move(text);
    return e;
  }
};

}  // namespace halvetra
