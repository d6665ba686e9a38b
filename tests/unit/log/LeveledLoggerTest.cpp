/*
 * Checks the logger from the format of one line up to what reaches a sink. formatLogLine takes its
 * time as an argument and so can be compared exactly; the tests that go through log match a
 * pattern or search the text, because those lines carry the current time. Reading the captured
 * text first waits for queued lines.
 */
#include <gtest/gtest.h>

#include <regex>

#include "log/CapturedSink.h"
#include "log/LeveledLogger.h"

namespace halvetra {
namespace {

// 2024-05-01 13:45:12 in a zone two hours east of UTC.
std::tm mayDay() {
  // The weekday and day of the year stay zero, as the line format uses neither.
  std::tm t{};
  // Years count from 1900 and months from 0, so 124 and 4 mean May 2024.
  t.tm_year = 124;
  t.tm_mon = 4;
  t.tm_mday = 1;
  t.tm_hour = 13;
  t.tm_min = 45;
  t.tm_sec = 12;
  // Seconds east of UTC: 7200 comes out as +0200.
  t.tm_gmtoff = 2 * 3600;
  return t;
}

TEST(LeveledLogger, FormatsLines) {
  struct Case {
    const char* name;
    LogLevel level;
    LogMetadata metadata;
    std::string message;
    std::string expected;
  };
  // The NUL case passes its length, 6 + 1 + 5 = 12, because a string built from the bare literal
  // would already end at the NUL. An empty message still leaves the blank after the colon.
  const Case cases[] = {
      {"no metadata",
       LogLevel::Notice,
       {},
       "Server starting on http://0.0.0.0:29200",
       "2024-05-01T13:45:12+0200 notice net.halvetra.application : "
       "Server starting on http://0.0.0.0:29200"},
      {"request metadata",
       LogLevel::Info,
       {{"request-id", "0F6C2A3E-1B7D-4E5F-9A8B-7C6D5E4F3A2B"}},
       "GET /",
       "2024-05-01T13:45:12+0200 info net.halvetra.application : "
       "request-id=0F6C2A3E-1B7D-4E5F-9A8B-7C6D5E4F3A2B GET /"},
      {"pairs separated by single blanks",
       LogLevel::Error,
       {{"a", "1"}, {"b", "2"}},
       "m",
       "2024-05-01T13:45:12+0200 error net.halvetra.application : a=1 b=2 m"},
      {"line feeds kept",
       LogLevel::Error,
       {},
       "Unknown command `serv`\n\nDid you mean this?\n\n\tserve",
       "2024-05-01T13:45:12+0200 error net.halvetra.application : "
       "Unknown command `serv`\n\nDid you mean this?\n\n\tserve"},
      {"a NUL ends the line",
       LogLevel::Warning,
       {},
       std::string("before\0after", 12),
       "2024-05-01T13:45:12+0200 warning net.halvetra.application : before"},
      {"empty message",
       LogLevel::Critical,
       {},
       "",
       "2024-05-01T13:45:12+0200 critical net.halvetra.application : "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatLogLine(mayDay(), c.level, kApplicationLabel, c.metadata, c.message),
              c.expected);
  }
}

TEST(LeveledLogger, DropsMessagesBelowInfoWithoutBuildingThem) {
  testing::CapturedSink out;
  LeveledLogger logger = makeLogger("net.halvetra.application", out.sink());
  int built = 0;
  // Passed as a callable, so that log can check the level first and run it only for a line it will
  // write; built counts the runs.
  auto message = [&] {
    ++built;
    return std::string("expensive");
  };
  log(logger, LogLevel::Trace, message);
  log(logger, LogLevel::Debug, message);
  log(logger, LogLevel::Debug, "plain");
  EXPECT_EQ(built, 0);
  EXPECT_EQ(out.text(), "");

  log(logger, LogLevel::Info, message);
  EXPECT_EQ(built, 1);
  // The pattern must match the whole text, so a late line from the dropped calls would fail here
  // too.
  EXPECT_TRUE(
      std::regex_match(out.text(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4} info )"
                                              R"(net\.halvetra\.application : expensive\n)")))
      << out.text();
}

TEST(LeveledLogger, MergesCallMetadataOverLoggerMetadata) {
  testing::CapturedSink out;
  LeveledLogger logger = makeLogger("l", out.sink());
  logger.metadata = {{"a", "logger"}, {"b", "logger"}};
  // The call's value wins for b, a comes from the logger and c from the call.
  log(logger, LogLevel::Info, "one", {{"b", "call"}, {"c", "call"}});
  // Shows that the merge above left the logger's own metadata as it was.
  log(logger, LogLevel::Info, "two");
  std::string text = out.text();
  EXPECT_NE(text.find(" l : a=logger b=call c=call one\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" l : a=logger b=logger two\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace halvetra
