#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace halvetra {

// The one writer of standard output. Log lines, the relay's trace lines and the
// command line's output all go through it, so lines never interleave within a
// line and appear in the order in which they took the lock.
//
// Log and command-line output is written at once. Trace lines are gathered for
// at most kTraceDelay (or until kTraceBufferBytes are waiting, or until the next
// immediate write) so that a busy relay does not pay one system call per trace
// line; they still come out in order with everything else.
//
// All member functions are safe to call from any thread. A failed or short
// write is dropped silently: output must never stop the relay.
class ConsoleLogSink {
 public:
  static constexpr std::size_t kTraceBufferBytes = std::size_t{64} * 1024;
  static constexpr std::chrono::milliseconds kTraceDelay{5};

  // Writes to fd, which the sink does not own and never closes.
  explicit ConsoleLogSink(int fd);
  // Flushes waiting trace lines.
  ~ConsoleLogSink();

  ConsoleLogSink(const ConsoleLogSink&) = delete;
  ConsoleLogSink& operator=(const ConsoleLogSink&) = delete;

  // The sink on the process's standard output; lives until the process exits.
  static ConsoleLogSink& standardOutput();

  // Writes text, which should end in a line feed, at once, after any waiting trace lines.
  void write(std::string_view text);
  // Queues a trace line, times times in a row; the sink adds the line feeds.
  void writeTrace(std::string_view line, std::size_t times = 1);
  // Writes every waiting trace line now.
  void flush();

 private:
  // Writes first, then second, whole unless the descriptor fails.
  void writeAllLocked(std::string_view first, std::string_view second = {});
  void flushLocked();
  void runFlusher();

  const int fd_;
  std::mutex mutex_;
  std::condition_variable traceWaiting_;
  std::string traceBuffer_;
  bool flusherIdle_ = false;  // waiting for a first line, not counting down
  bool stopping_ = false;
  std::thread flusher_;
};

// A bare trace line of the relay on standard output: no time stamp, level or
// label; times copies of it in a row.
void writeTraceLine(std::string_view line, std::size_t times = 1);
// Command output (help, route table, ...) on standard output, written at once.
void writeOutput(std::string_view text);

}  // namespace halvetra
