#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace halvetra {

// A one-shot notification: complete() from any thread, any number of times;
// wait() returns once it has happened.
class StopSignal {
 public:
  void complete();
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable completed_;
  bool done_ = false;
};

// Handlers for SIGTERM and SIGINT, and for SIGHUP when onReload is given.
// The signal handler itself only writes the signal's number to a pipe;
// onSignal and onReload run on a thread of this object's own, one signal at a
// time, so they may lock, log, read files and notify.
//
// While installed, these signals no longer end the process. Destruction
// removes the handlers and leaves them ignored for the rest of the process's
// life. Without onReload, SIGHUP is left alone. At most one instance at a time.
class StopSignals {
 public:
  explicit StopSignals(std::function<void()> onSignal, std::function<void()> onReload = {});
  ~StopSignals();

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void run();

  std::function<void()> onSignal_;
  std::function<void()> onReload_;
  int pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace halvetra
