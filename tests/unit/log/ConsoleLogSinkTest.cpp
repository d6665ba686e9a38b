#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "log/CapturedSink.h"
#include "log/ConsoleLogSink.h"
#include "log/LeveledLogger.h"

namespace halvetra {
namespace {

TEST(ConsoleLogSink, KeepsTraceLinesInOrderWithImmediateWrites) {
  testing::CapturedSink out;
  out.sink().writeTrace("first");
  out.sink().writeTrace("second");
  out.sink().write("immediate\n");
  out.sink().writeTrace("third");
  out.close();
  EXPECT_EQ(out.text(), "first\nsecond\nimmediate\nthird\n");
}

// A repeated line may pass the buffer's size; every copy still comes out whole.
TEST(ConsoleLogSink, RepeatsATraceLinePastTheBufferSize) {
  testing::CapturedSink out;
  const std::string line(1000, 'x');
  out.sink().writeTrace("before");
  out.sink().writeTrace(line, 100);
  out.sink().writeTrace("none", 0);
  out.close();
  std::string expected = "before\n";
  for (int i = 0; i < 100; ++i) expected += line + "\n";
  EXPECT_EQ(out.text(), expected);
}

TEST(ConsoleLogSink, WritesAWaitingTraceLineOnItsOwn) {
  testing::CapturedSink out;
  out.sink().writeTrace("alone");
  // Bounded wait for the flusher; the delay itself is a few milliseconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (out.text().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(out.text(), "alone\n");
}

// Threads write log lines and trace lines at once, far more than the trace
// buffer holds. Every line must come out whole, once, and in its thread's order.
TEST(ConsoleLogSink, NeverTearsLinesWrittenFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 3000;
  testing::CapturedSink out;
  LeveledLogger logger = makeLogger("net.halvetra.application", out.sink());

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string padding(static_cast<std::size_t>(20 + t * 15), 'x');
      for (int i = 0; i < kLinesPerThread; ++i) {
        std::string body = std::to_string(t) + " " + std::to_string(i) + " " + padding;
        if (i % 3 == 0) {
          log(logger, LogLevel::Info, "log " + body);
        } else {
          out.sink().writeTrace("trace " + body);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  out.close();

  const std::regex logLine(R"(\S+ info net\.halvetra\.application : log (\d) (\d+) (x+))");
  const std::regex traceLine(R"(trace (\d) (\d+) (x+))");
  std::vector<int> next(kThreads, 0);
  std::istringstream lines(out.text());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, logLine) || std::regex_match(line, m, traceLine))
        << "torn line: " << line;
    int t = std::stoi(m[1]);
    ASSERT_EQ(std::stoi(m[2]), next[static_cast<std::size_t>(t)]) << line;
    ASSERT_EQ(m[3].length(), 20 + t * 15) << line;
    ++next[static_cast<std::size_t>(t)];
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLinesPerThread);
}

}  // namespace
}  // namespace halvetra
