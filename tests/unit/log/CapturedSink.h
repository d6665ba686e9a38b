#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "log/ConsoleLogSink.h"

namespace halvetra::testing {

// A ConsoleLogSink over an anonymous temporary file, whose whole content can be
// read back at any time: text() first waits for what was queued to be written.
class CapturedSink {
 public:
  CapturedSink() : file_(std::tmpfile()), sink_(std::make_unique<ConsoleLogSink>(fileno(file_))) {}
  ~CapturedSink() {
    sink_.reset();
    std::fclose(file_);
  }

  ConsoleLogSink& sink() { return *sink_; }

  // Ends the sink (flushing what it holds); text() still works afterwards.
  void close() { sink_.reset(); }

  std::string text() const {
    if (sink_) sink_->drain(std::chrono::seconds(10));
    std::string out;
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
      ssize_t n = ::pread(fileno(file_), buffer, sizeof buffer, offset);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
  }

 private:
  std::FILE* file_;
  std::unique_ptr<ConsoleLogSink> sink_;
};

}  // namespace halvetra::testing
