/*
 * Turns signals into callbacks on an ordinary thread: forwardSignal writes the signal's number as
 * one byte to a pipe, and run reads it and calls onSignal_ or onReload_. The handler finds the
 * pipe through the global signalPipe, which is therefore set before any handler is installed.
 * StopSignal is a separate latch that threads can block on.
 */
#include "net/StopSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace halvetra {

namespace {

std::atomic<int> signalPipe{-1};

extern "C" void forwardSignal(int number) {
  // write may change errno, which the interrupted code could be about to read.
  int saved = errno;
  char byte = static_cast<char>(number);
  // A full pipe means a stop is already on its way; dropping the byte is fine.
  [[maybe_unused]] ssize_t n = ::write(signalPipe.load(), &byte, 1);
  errno = saved;
}

void setAction(int number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(number, &action, nullptr);
}

}  // namespace

void StopSignal::complete() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  completed_.notify_all();
}

void StopSignal::wait() {
  std::unique_lock lock(mutex_);
  // The predicate returns at once if complete came first, and sends spurious wakeups back to
  // waiting.
  completed_.wait(lock, [this] { return done_; });
}

StopSignals::StopSignals(std::function<void()> onSignal, std::function<void()> onReload)
    : onSignal_(std::move(onSignal)), onReload_(std::move(onReload)) {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
  ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
  signalPipe = pipe_[1];
  thread_ = std::thread([this] { run(); });
  setAction(SIGTERM, forwardSignal);
  setAction(SIGINT, forwardSignal);
  if (onReload_) setAction(SIGHUP, forwardSignal);
}

StopSignals::~StopSignals() {
  // Ignored from here on: a late signal must not end a process that is shutting down.
  setAction(SIGTERM, SIG_IGN);
  setAction(SIGINT, SIG_IGN);
  if (onReload_) setAction(SIGHUP, SIG_IGN);
  if (!thread_.joinable()) return;
  // Zero is no signal's number, so run takes it as the order to return; join then waits out a
  // callback still running.
  char quit = 0;
  [[maybe_unused]] ssize_t n = ::write(pipe_[1], &quit, 1);
  thread_.join();
  signalPipe = -1;
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void StopSignals::run() {
  for (;;) {
    char number;
    ssize_t n = ::read(pipe_[0], &number, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || number == 0) return;
    if (number == SIGHUP) {
      onReload_();
    } else {
      onSignal_();
    }
  }
}

}  // namespace halvetra
