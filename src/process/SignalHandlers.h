#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace halvetra {

// Handlers for SIGTERM and SIGINT, and for SIGHUP when onReload is given.
// The signal handler itself only writes the signal's number to a pipe;
// onSignal runs on a thread of this object's own, one signal at a time, so it
// may lock, log and notify. onReload runs on a second thread, so that a
// reload stuck on a file that never answers cannot hold up a stop; SIGHUPs
// that come while a reload runs make one more reload after it.
//
// While installed, these signals no longer end the process. Destruction
// removes the handlers and leaves them ignored for the rest of the process's
// life; a reload still running then is left to finish on its own, holding
// what onReload holds. Without onReload, SIGHUP is left alone. At most one
// instance at a time.
class SignalHandlers {
 public:
  explicit SignalHandlers(std::function<void()> onSignal, std::function<void()> onReload = {});
  ~SignalHandlers();

  SignalHandlers(const SignalHandlers&) = delete;
  SignalHandlers& operator=(const SignalHandlers&) = delete;

 private:
  struct Reloads;

  void run();

  std::function<void()> onSignal_;
  // Shared with the reloading thread, which may outlive this object.
  std::shared_ptr<Reloads> reloads_;
  int pipe_[2] = {-1, -1};
  std::thread thread_;
  std::thread reloader_;
};

}  // namespace halvetra
