#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/EventLoop.h"
#include "http/ListenerConfig.h"
#include "http/RouteTable.h"
#include "log/Error.h"
#include "log/LeveledLogger.h"

namespace halvetra {

class Listener;
class StopSignal;
class StopSignals;
class WorkerThread;

// The HTTP server and its life: configuration, routes, event loops, the
// listener, the stop signals and the shutdown sequence. Created, run and shut
// down from the main thread.
class Server {
 public:
  // Creates the event loops (one per online processor) and the worker thread.
  Server();
  // Shuts down if shutdownServer was not called.
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const LeveledLogger& logger() const { return logger_; }
  // Register routes before runServer; read-only afterwards.
  RouteTable& routes() { return routes_; }
  EventLoopPool& loops() { return loops_; }

  // Change the configured address; once the listener exists they only warn.
  void setListenPort(std::int64_t port);
  void setListenHost(std::string host);
  const ListenerConfig& config() const { return config_; }

  // Runs the command and, if it started serving, waits for a stop signal. An
  // error is logged, then returned.
  std::optional<Error> runServer(const std::function<std::optional<Error>()>& command);

  // The serving command's work: start the listener at the configured address,
  // or at override, then install the stop signal handlers.
  std::optional<Error> serve(const std::optional<ListenAddress>& override);

  // Logs the start notice, then binds and listens.
  std::optional<Error> startListener(const std::optional<ListenAddress>& override);

  // The port the listener is bound to, once started.
  std::uint16_t boundPort() const;

  // Stops the worker, the serving command (and its listener, within its time
  // limit) and the event loops, closing every connection still open. Once.
  void shutdownServer();

 private:
  bool configurationLocked() const;
  void stopListener();

  LeveledLogger logger_;
  ListenerConfig config_;
  RouteTable routes_;
  EventLoopPool loops_;
  std::unique_ptr<WorkerThread> worker_;
  std::unique_ptr<Listener> listener_;  // made by the first start
  bool listening_ = false;
  std::shared_ptr<StopSignal> stopSignal_;
  std::unique_ptr<StopSignals> signals_;
  std::vector<std::function<void()>> shutdownActions_;
  bool shutDown_ = false;
};

}  // namespace halvetra
