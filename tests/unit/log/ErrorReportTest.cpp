/*
 * Checks which of an error's texts gets reported and at what level. errorReport makes the choice
 * from the error and a threshold, and reportError sends the result through a logger into a
 * captured sink.
 */
#include <gtest/gtest.h>

#include "log/CapturedSink.h"
#include "log/ErrorReport.h"

namespace halvetra {
namespace {

// Every source of text is filled in, so a result shows which one wins, not merely which one
// exists.
Error everything() {
  Error e;
  e.leveledHelp = Error::LeveledHelp{LogLevel::Debug, "short help", "long help\n"};
  e.description = "described";
  e.printedForm = "printed";
  return e;
}

TEST(ErrorReport, TriesEachKindOfErrorInOrder) {
  struct Case {
    const char* name;
    Error error;
    LogLevel threshold;
    LogLevel level;
    std::string text;
  };
  Error noHelp = everything();
  // With the help gone, the description must win over the printed form, and the level becomes
  // Error.
  noHelp.leveledHelp.reset();
  const Case cases[] = {
      {"own level and short help", everything(), LogLevel::Info, LogLevel::Debug, "short help"},
      {"long help at trace", everything(), LogLevel::Trace, LogLevel::Debug, "long help\n"},
      {"description", noHelp, LogLevel::Info, LogLevel::Error, "described"},
      {"printed form", Error::withPrintedForm("incompatibleFlags"), LogLevel::Info, LogLevel::Error,
       "incompatibleFlags"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorReport report = errorReport(c.error, c.threshold);
    EXPECT_EQ(report.level, c.level);
    EXPECT_EQ(report.text, c.text);
  }
}

TEST(ErrorReport, WritesAtTheErrorsOwnLevel) {
  testing::CapturedSink out;
  LeveledLogger logger = makeLogger(std::string(kApplicationLabel), out.sink());

  reportError(logger, everything());  // debug: below the threshold
  EXPECT_EQ(out.text(), "");

  reportError(logger, Error::withDescription("bind: Address already in use (errno: 98)"),
              {{"request-id", "ID"}});
  std::string text = out.text();
  // Searched for, since the line starts with the current time.
  EXPECT_NE(text.find(" error net.halvetra.application : request-id=ID "
                      "bind: Address already in use (errno: 98)\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace halvetra
