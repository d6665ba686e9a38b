#include "log/ConsoleLogSink.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>

namespace halvetra {

ConsoleLogSink::ConsoleLogSink(int fd) : fd_(fd), flusher_([this] { runFlusher(); }) {}

ConsoleLogSink::~ConsoleLogSink() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  traceWaiting_.notify_one();
  flusher_.join();
  flush();
}

ConsoleLogSink& ConsoleLogSink::standardOutput() {
  static ConsoleLogSink sink(STDOUT_FILENO);
  return sink;
}

// Waiting trace lines and the text share one system call.
void ConsoleLogSink::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  writeAllLocked(traceBuffer_, text);
  traceBuffer_.clear();
}

void ConsoleLogSink::writeTrace(std::string_view line, std::size_t times) {
  if (times == 0) return;
  bool wake;
  {
    std::lock_guard lock(mutex_);
    wake = flusherIdle_ && traceBuffer_.empty();
    for (std::size_t i = 0; i < times; ++i) {
      if (traceBuffer_.size() + line.size() + 1 > kTraceBufferBytes) flushLocked();
      traceBuffer_.append(line);
      traceBuffer_.push_back('\n');
    }
  }
  // Only the first line of a batch starts the flusher's clock; a flusher
  // already counting down writes this line too, and waking it would cost a
  // context switch per line wherever log lines empty the buffer in between.
  if (wake) traceWaiting_.notify_one();
}

void ConsoleLogSink::flush() {
  std::lock_guard lock(mutex_);
  flushLocked();
}

void ConsoleLogSink::flushLocked() {
  if (traceBuffer_.empty()) return;
  writeAllLocked(traceBuffer_);
  traceBuffer_.clear();
}

void ConsoleLogSink::writeAllLocked(std::string_view first, std::string_view second) {
  std::array<iovec, 2> pieces{iovec{const_cast<char*>(first.data()), first.size()},
                              iovec{const_cast<char*>(second.data()), second.size()}};
  std::span<iovec> left(pieces);
  while (!left.empty()) {
    if (left.front().iov_len == 0) {
      left = left.subspan(1);
      continue;
    }
    ssize_t n = ::writev(fd_, left.data(), static_cast<int>(left.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    auto written = static_cast<std::size_t>(n);
    while (written > 0) {
      std::size_t taken = std::min(written, left.front().iov_len);
      left.front().iov_base = static_cast<char*>(left.front().iov_base) + taken;
      left.front().iov_len -= taken;
      written -= taken;
      if (left.front().iov_len == 0) left = left.subspan(1);
    }
  }
}

void ConsoleLogSink::runFlusher() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    flusherIdle_ = true;
    traceWaiting_.wait(lock, [this] { return stopping_ || !traceBuffer_.empty(); });
    flusherIdle_ = false;
    // Let the lines of one burst share a write, but never hold one back for long.
    traceWaiting_.wait_for(lock, kTraceDelay, [this] { return stopping_; });
    flushLocked();
  }
}

void writeTraceLine(std::string_view line, std::size_t times) {
  ConsoleLogSink::standardOutput().writeTrace(line, times);
}

void writeOutput(std::string_view text) { ConsoleLogSink::standardOutput().write(text); }

}  // namespace halvetra
