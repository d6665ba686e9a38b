#include "process/SignalHandlers.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace halvetra {

namespace {

std::atomic<int> signalPipe{-1};

extern "C" void forwardSignal(int number) {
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

struct SignalHandlers::Reloads {
  explicit Reloads(std::function<void()> onReload) : reload(std::move(onReload)) {}

  // Runs a reload each time one is wanted, until quitting.
  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wanted.wait(lock, [this] { return quitting || pending; });
      if (quitting) return;
      pending = false;
      running = true;
      lock.unlock();
      reload();
      lock.lock();
      running = false;
    }
  }

  void request() {
    {
      std::lock_guard lock(mutex);
      pending = true;
    }
    wanted.notify_one();
  }

  // Whether a reload was running, which then runs on.
  bool quit() {
    bool stillRunning;
    {
      std::lock_guard lock(mutex);
      quitting = true;
      stillRunning = running;
    }
    wanted.notify_one();
    return stillRunning;
  }

  const std::function<void()> reload;
  std::mutex mutex;
  std::condition_variable wanted;
  bool pending = false;
  bool running = false;
  bool quitting = false;
};

SignalHandlers::SignalHandlers(std::function<void()> onSignal, std::function<void()> onReload)
    : onSignal_(std::move(onSignal)) {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
  ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
  signalPipe = pipe_[1];
  if (onReload) {
    reloads_ = std::make_shared<Reloads>(std::move(onReload));
    reloader_ = std::thread([reloads = reloads_] { reloads->run(); });
  }
  thread_ = std::thread([this] { run(); });
  setAction(SIGTERM, forwardSignal);
  setAction(SIGINT, forwardSignal);
  if (reloads_) setAction(SIGHUP, forwardSignal);
}

SignalHandlers::~SignalHandlers() {
  // Ignored from here on: a late signal must not end a process that is shutting down.
  setAction(SIGTERM, SIG_IGN);
  setAction(SIGINT, SIG_IGN);
  if (reloads_) setAction(SIGHUP, SIG_IGN);
  if (!thread_.joinable()) return;
  char quit = 0;
  [[maybe_unused]] ssize_t n = ::write(pipe_[1], &quit, 1);
  thread_.join();
  if (reloads_) {
    // A reload that waits on a file nobody writes may never end; the stop does not wait for it.
    if (reloads_->quit()) {
      reloader_.detach();
    } else {
      reloader_.join();
    }
  }
  signalPipe = -1;
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void SignalHandlers::run() {
  for (;;) {
    char number;
    ssize_t n = ::read(pipe_[0], &number, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || number == 0) return;
    if (number == SIGHUP) {
      reloads_->request();
    } else {
      onSignal_();
    }
  }
}

}  // namespace halvetra
