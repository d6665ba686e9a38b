/*
 * Takes the server from its first start to its shutdown. A command given to runServer may call
 * serve, which starts the listener, sets up the stop signal and queues its own cleanup; runServer
 * then waits for that signal. shutdownServer stops the worker, runs the queued cleanup and stops
 * the event loops last, so they still run while the listener stops. The address setters go by
 * whether listener_ exists, stopListener by listening_.
 */
#include "http/Server.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "http/Listener.h"
#include "http/StopSignals.h"
#include "log/ConsoleLogSink.h"
#include "log/ErrorReport.h"
#include "log/WorkingDirectory.h"

namespace halvetra {

// The one thread for blocking work, so that it never runs on an event loop.
class WorkerThread {
 public:
  WorkerThread() : thread_([this] { context_.run(); }) {}
  ~WorkerThread() { stop(); }

  void stop() {
    // A second stop, as when the destructor follows shutdownServer, finds the thread already
    // joined.
    if (!thread_.joinable()) return;
    work_.reset();
    // Makes run() return without starting handlers still queued; join then waits for one that is
    // running.
    context_.stop();
    thread_.join();
  }

 private:
  asio::io_context context_{1};
  // Keeps run() from returning while there is nothing to do.
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  // Declared last: members are built in this order, and the thread uses context_ as soon as it
  // starts.
  std::thread thread_;
};

Server::Server()
    : logger_(makeLogger(std::string(kApplicationLabel))),
      loops_(EventLoopPool::usableProcessors()),
      worker_(std::make_unique<WorkerThread>()) {
  warnIfStartedInBuildFolder();
}

Server::~Server() {
  if (!shutDown_) shutdownServer();
  log(logger_, LogLevel::Trace, "Application deinitialized, goodbye!");
}

void Server::setListenPort(std::int64_t port) {
  if (listener_) {
    log(logger_, LogLevel::Warning,
        "Cannot modify server configuration after server has been used.");
    return;
  }
  setPort(config_.address, port);
}

void Server::setListenHost(std::string host) {
  if (listener_) {
    log(logger_, LogLevel::Warning,
        "Cannot modify server configuration after server has been used.");
    return;
  }
  setHost(config_.address, std::move(host));
}

std::optional<Error> Server::runServer(const std::function<std::optional<Error>()>& command) {
  std::optional<Error> error = command();
  if (error) {
    reportError(logger_, *error);
    return error;
  }
  // Without a call to serve there is no signal to wait for, and runServer returns at once.
  if (stopSignal_) stopSignal_->wait();
  return std::nullopt;
}

std::optional<Error> Server::serve(const std::optional<ListenAddress>& override) {
  if (auto error = startListener(override)) return error;
  stopSignal_ = std::make_shared<StopSignal>();
  signals_ = std::make_unique<StopSignals>([stop = stopSignal_] {
    // An empty line, so what follows starts clear of the terminal's "^C".
    writeOutput("\n");
    stop->complete();
  });
  shutdownActions_.push_back([this] {
    stopSignal_->complete();
    stopListener();
    signals_.reset();
  });
  return std::nullopt;
}

std::optional<Error> Server::startListener(const std::optional<ListenAddress>& override) {
  ListenAddress address = effectiveAddress(config_.address, override);
  // Before binding, so the attempt shows even when the bind fails.
  log(logger_, LogLevel::Notice, "Server starting on " + addressText(address));
  // Kept even when the start below fails, so a new attempt uses the same listener, but the address
  // setters are locked from here on.
  if (!listener_) listener_ = std::make_unique<Listener>(loops_, routes_, config_, logger_);
  if (auto error = listener_->start(address)) return error;
  // Stored only after a successful start, so a failed override leaves the configured address as it
  // was.
  config_.address = std::move(address);
  listening_ = true;
  return std::nullopt;
}

std::uint16_t Server::boundPort() const { return listener_ ? listener_->boundPort() : 0; }

void Server::stopListener() {
  if (!listening_) return;
  log(logger_, LogLevel::Debug, "Requesting HTTP server shutdown");
  // A failed stop is only logged, so that the rest of the shutdown still runs.
  if (auto error = listener_->stop()) {
    log(logger_, LogLevel::Error, "Could not stop HTTP server: " + error->text());
  }
  log(logger_, LogLevel::Debug, "HTTP server shutting down");
  listening_ = false;
}

void Server::shutdownServer() {
  if (shutDown_) return;
  // Set before the actions run, so a call from within one of them returns at once.
  shutDown_ = true;
  log(logger_, LogLevel::Debug, "Application shutting down");
  log(logger_, LogLevel::Trace, "Shutting down providers");
  worker_->stop();
  log(logger_, LogLevel::Trace, "Clearing Application storage");
  auto actions = std::move(shutdownActions_);
  for (auto& action : actions) action();
  stopListener();  // a listener started without the serving command
  log(logger_, LogLevel::Trace, "Shutting down event-loop threads");
  loops_.stop();
  log(logger_, LogLevel::Trace, "Application shutdown complete");
}

}  // namespace halvetra
