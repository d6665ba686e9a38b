#include "log/ConsoleLogSink.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "log/LeveledLogger.h"

namespace halvetra {

namespace {

std::string droppedNotice(std::uint64_t dropped) {
  std::time_t now = std::time(nullptr);
  std::tm localTime{};
  localtime_r(&now, &localTime);
  std::string message = std::to_string(dropped) + (dropped == 1 ? " line" : " lines") +
                        " dropped while standard output was full";
  return formatLogLine(localTime, LogLevel::Notice, kApplicationLabel, {}, message) + '\n';
}

}  // namespace

ConsoleLogSink::ConsoleLogSink(int fd, std::size_t capacity)
    : fd_(fd), capacity_(capacity), writer_([this] { runWriter(); }) {}

ConsoleLogSink::~ConsoleLogSink() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  writerWanted_.notify_one();
  writer_.join();
}

ConsoleLogSink& ConsoleLogSink::standardOutput() {
  // Never destroyed: a writer stuck on a reader that went quiet must not hold up the exit.
  static auto* sink = new ConsoleLogSink(STDOUT_FILENO);
  return *sink;
}

void ConsoleLogSink::write(std::string_view text) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    if (!appendLocked(text, false)) return;
    urgent_ = true;
    wake = writerState_ != WriterState::Writing;
  }
  if (wake) writerWanted_.notify_one();
}

void ConsoleLogSink::writeTrace(std::string_view line, std::size_t times) {
  if (times == 0) return;
  bool wake;
  {
    std::lock_guard lock(mutex_);
    std::size_t before = pending_.size();
    for (std::size_t i = 0; i < times; ++i) {
      if (!appendLocked(line, true)) break;
    }
    // Only the first line of a batch starts the writer's clock, and only a
    // full batch cuts it short: waking it for every line would cost a
    // context switch per line.
    wake = (writerState_ == WriterState::Idle && before == 0 && !pending_.empty()) ||
           (writerState_ == WriterState::Batching && before < kTraceBufferBytes &&
            pending_.size() >= kTraceBufferBytes);
  }
  if (wake) writerWanted_.notify_one();
}

void ConsoleLogSink::writeAndWait(std::string_view text) {
  std::unique_lock lock(mutex_);
  appendUnboundedLocked(text, false);
  std::uint64_t mine = queuedBytes_;
  urgent_ = true;
  if (writerState_ != WriterState::Writing) writerWanted_.notify_one();
  written_.wait(lock, [&] { return writtenBytes_ >= mine; });
}

bool ConsoleLogSink::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::uint64_t queued = queuedBytes_;
  return written_.wait_for(lock, limit, [&] { return writtenBytes_ >= queued; });
}

std::uint64_t ConsoleLogSink::droppedLines() {
  std::lock_guard lock(mutex_);
  return droppedLines_;
}

// A line that finds nothing waiting is always taken, however long, so a
// reader that keeps up gets every line.
bool ConsoleLogSink::appendLocked(std::string_view text, bool lineFeed) {
  bool fits = unwritten_ == 0 || unwritten_ + text.size() + (lineFeed ? 1 : 0) <= capacity_;
  if (unreportedDrops_ > 0 || !fits) {
    ++droppedLines_;
    ++unreportedDrops_;
    return false;
  }
  appendUnboundedLocked(text, lineFeed);
  return true;
}

void ConsoleLogSink::appendUnboundedLocked(std::string_view text, bool lineFeed) {
  std::size_t size = text.size() + (lineFeed ? 1 : 0);
  std::size_t needed = pending_.size() + size;
  // Grown by hand so that a full buffer holds no more than its capacity's
  // worth of memory, where doubling could take twice that.
  if (needed > pending_.capacity()) {
    pending_.reserve(std::max(needed, std::min(2 * pending_.capacity(), capacity_)));
  }
  pending_.append(text);
  if (lineFeed) pending_.push_back('\n');
  unwritten_ += size;
  queuedBytes_ += size;
}

void ConsoleLogSink::writeAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ConsoleLogSink::runWriter() {
  std::string batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    writerState_ = WriterState::Idle;
    writerWanted_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;
    if (!urgent_ && !stopping_ && pending_.size() < kTraceBufferBytes) {
      // Let the lines of one burst share a write, but never hold one back for long.
      writerState_ = WriterState::Batching;
      writerWanted_.wait_for(lock, kTraceDelay, [this] {
        return urgent_ || stopping_ || pending_.size() >= kTraceBufferBytes;
      });
    }
    writerState_ = WriterState::Writing;
    urgent_ = false;
    batch.swap(pending_);
    lock.unlock();
    writeAll(batch);
    lock.lock();
    unwritten_ -= batch.size();
    writtenBytes_ += batch.size();
    // A burst's buffer goes back; the usual batch's is kept for the next.
    if (batch.capacity() > 4 * kTraceBufferBytes) {
      batch = std::string();
    } else {
      batch.clear();
    }
    if (unreportedDrops_ > 0) {
      // Output flowed again: the gap is told where it was.
      appendUnboundedLocked(droppedNotice(unreportedDrops_), false);
      unreportedDrops_ = 0;
      urgent_ = true;
    }
    written_.notify_all();
  }
}

void writeTraceLine(std::string_view line, std::size_t times) {
  ConsoleLogSink::standardOutput().writeTrace(line, times);
}

void writeOutput(std::string_view text) { ConsoleLogSink::standardOutput().writeAndWait(text); }

}  // namespace halvetra
