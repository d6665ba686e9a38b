#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <sstream>
#include <string>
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

// A full pipe that nobody reads until readUntil is called; what filled it
// comes first, as one line of '-'.
class StuckPipe {
 public:
  StuckPipe() {
    EXPECT_EQ(::pipe2(ends_, O_CLOEXEC), 0);
    ::fcntl(ends_[1], F_SETPIPE_SZ, 4096);
    auto size = static_cast<std::size_t>(::fcntl(ends_[1], F_GETPIPE_SZ));
    std::string filler = std::string(size - 1, '-') + "\n";
    EXPECT_EQ(::write(ends_[1], filler.data(), filler.size()), static_cast<ssize_t>(size));
  }
  ~StuckPipe() {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  int writeEnd() const { return ends_[1]; }

  // Reads until the text read so far satisfies done, or a generous deadline passes.
  template <typename Done>
  std::string readUntil(Done done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    ::fcntl(ends_[0], F_SETFL, O_NONBLOCK);
    while (!done(text_) && std::chrono::steady_clock::now() < deadline) {
      char buffer[4096];
      ssize_t n = ::read(ends_[0], buffer, sizeof buffer);
      if (n > 0) {
        text_.append(buffer, static_cast<std::size_t>(n));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return text_;
  }

 private:
  int ends_[2] = {-1, -1};
  std::string text_;
};

// What came of "line 0", "line 1", ... once read: each line written or told
// dropped, in order, with a "command" line somewhere among them.
struct Tally {
  int accounted = 0;  // lines written and lines told dropped
  std::size_t writtenBytes = 0;
  bool inOrder = true;
  bool sawCommand = false;
};

Tally tallyNumberedLines(const std::string& text) {
  static const std::regex notice(
      R"(\S+ notice net\.halvetra\.application : (\d+) lines? dropped while standard output was full)");
  Tally tally;
  std::istringstream lines(text);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (line.starts_with('-')) continue;
    if (line == "command") {
      tally.sawCommand = true;
    } else if (std::regex_match(line, m, notice)) {
      tally.accounted += std::stoi(m[1]);
    } else {
      tally.inOrder = tally.inOrder && line == "line " + std::to_string(tally.accounted);
      tally.writtenBytes += line.size() + 1;
      ++tally.accounted;
    }
  }
  return tally;
}

// Numbered lines, logged and traced by turns, into a sink whose reader has
// stopped: what does not fit is dropped whole, and once the reader reads again
// each gap is told, in its place, with the number of lines it left out.
TEST(ConsoleLogSink, DropsWholeLinesWhenFullAndTellsHowManyOnceOutputFlows) {
  constexpr int kLines = 2000;
  constexpr std::size_t kCapacity = 1024;
  StuckPipe pipe;
  ConsoleLogSink sink(pipe.writeEnd(), kCapacity);
  for (int i = 0; i < kLines; ++i) {
    std::string line = "line " + std::to_string(i);
    if (i % 2 == 0) {
      sink.write(line + "\n");
    } else {
      sink.writeTrace(line);
    }
  }
  std::uint64_t droppedBeforeRead = sink.droppedLines();
  EXPECT_GT(droppedBeforeRead, 0u);
  EXPECT_FALSE(sink.drain(std::chrono::milliseconds(50)));
  // Command output is never dropped, whatever the buffer holds.
  auto command = std::async(std::launch::async, [&] { sink.writeAndWait("command\n"); });

  std::string text = pipe.readUntil([](const std::string& t) {
    Tally tally = tallyNumberedLines(t);
    return tally.sawCommand && tally.accounted == kLines;
  });
  Tally tally = tallyNumberedLines(text);
  EXPECT_TRUE(tally.inOrder) << text;
  EXPECT_TRUE(tally.sawCommand);
  EXPECT_EQ(tally.accounted, kLines);
  // All of them came while nobody read: the sink's worth at most.
  EXPECT_LE(tally.writtenBytes, kCapacity);
  EXPECT_EQ(command.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(sink.droppedLines(), droppedBeforeRead);

  // Flowing again, a line is taken as before.
  sink.write("after\n");
  EXPECT_TRUE(sink.drain(std::chrono::seconds(10)));
  text = pipe.readUntil([](const std::string& t) { return t.ends_with("after\n"); });
  EXPECT_TRUE(text.ends_with("after\n"));
}

}  // namespace
}  // namespace halvetra
