#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace halvetra {

// The one writer of standard output. Log lines, the relay's trace lines and the
// command line's output all go through it, so lines never interleave within a
// line and appear in the order in which they took the lock.
//
// Callers only append to a buffer; one writer thread of the sink's own does
// the system calls. Log lines wake it at once. Trace lines are gathered for at
// most kTraceDelay (or until kTraceBufferBytes are waiting, or until the next
// log line) so that a busy relay does not pay one system call per trace line.
// Whatever waits goes out in one write.
//
// An output that nobody reads must not stop the relay: at most capacity bytes
// wait to be written. A line that does not fit is dropped whole and counted,
// and so is every line after it until a write completes; then a notice line
// says how many were dropped. Command output (writeAndWait) is never dropped.
//
// All member functions are safe to call from any thread. A failed or short
// write is dropped silently.
class ConsoleLogSink {
 public:
  static constexpr std::size_t kTraceBufferBytes = std::size_t{64} * 1024;
  static constexpr std::chrono::milliseconds kTraceDelay{5};
  static constexpr std::size_t kDefaultCapacity = std::size_t{8} * 1024 * 1024;

  // Writes to fd, which the sink does not own and never closes.
  explicit ConsoleLogSink(int fd, std::size_t capacity = kDefaultCapacity);
  // Writes what waits, however long that takes; the sink on standard output
  // is never destroyed, so that an exit never waits on it.
  ~ConsoleLogSink();

  ConsoleLogSink(const ConsoleLogSink&) = delete;
  ConsoleLogSink& operator=(const ConsoleLogSink&) = delete;

  // The sink on the process's standard output; lives until the process exits.
  static ConsoleLogSink& standardOutput();

  // Queues text, which should end in a line feed, and wakes the writer at once.
  void write(std::string_view text);
  // Queues a trace line, times times in a row; the sink adds the line feeds.
  void writeTrace(std::string_view line, std::size_t times = 1);
  // Command output: queued whatever the buffer holds, and written before this
  // returns (or the descriptor failed), so it may wait on the reader.
  void writeAndWait(std::string_view text);
  // Waits until what was queued before the call is written, or limit passes.
  // Returns whether it was written.
  bool drain(std::chrono::milliseconds limit);

  // Lines dropped so far because the buffer was full.
  std::uint64_t droppedLines();

 private:
  enum class WriterState { Idle, Batching, Writing };

  // Appends text, and a line feed if asked, when it fits; else counts it
  // dropped. Returns whether it was taken.
  bool appendLocked(std::string_view text, bool lineFeed);
  void appendUnboundedLocked(std::string_view text, bool lineFeed);
  void writeAll(std::string_view text);
  void runWriter();

  const int fd_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable writerWanted_;
  std::condition_variable written_;
  std::string pending_;
  // Bytes queued and not yet written: pending_ and the batch being written.
  std::size_t unwritten_ = 0;
  // Bytes ever queued, and ever written (or lost to a failed write).
  std::uint64_t queuedBytes_ = 0;
  std::uint64_t writtenBytes_ = 0;
  std::uint64_t droppedLines_ = 0;
  // Dropped since the last notice; while non-zero, every line is dropped.
  std::uint64_t unreportedDrops_ = 0;
  bool urgent_ = false;
  bool stopping_ = false;
  WriterState writerState_ = WriterState::Writing;
  std::thread writer_;
};

// A bare trace line of the relay on standard output: no time stamp, level or
// label; times copies of it in a row.
void writeTraceLine(std::string_view line, std::size_t times = 1);
// Command output (help, route table, ...) on standard output, written before it returns.
void writeOutput(std::string_view text);

}  // namespace halvetra
