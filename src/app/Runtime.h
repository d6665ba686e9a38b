#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/MetricsServer.h"
#include "http/HttpServer.h"
#include "http/RouteTable.h"
#include "log/Error.h"
#include "log/LeveledLogger.h"
#include "net/EventLoop.h"
#include "net/ListenerConfig.h"
#include "process/ServiceManager.h"

namespace halvetra {

class NotifySocket;
class OneShotEvent;
class SignalHandlers;
class Watchdog;

// The process while it serves: the event loops, the HTTP server on its one
// listener, the metrics listener when asked for, the stop signals, and the
// order in which they are taken down. Made, run and shut down from the main
// thread. Under a service manager that asks for it (NOTIFY_SOCKET), it also
// says when it is ready and when it stops, and keeps the manager's watchdog
// fed while the event loops run.
class Runtime {
 public:
  // Starts the event loops, one per usable processor. routes must outlive it.
  // With metricsAddress, serve also starts the metrics listener there, which
  // adds moreMetrics' families to its own. reload, when given, is what SIGHUP
  // reloads besides the certificate, so that with it SIGHUP reloads even
  // without TLS; it runs on the reloading thread. onStop, when given, runs on
  // the signal's thread as a stop signal comes, before the stop's empty line:
  // what must hold from the stop's first moment cannot wait for the main thread.
  // serviceManager is what a service manager asked for, if anything.
  Runtime(const RouteTable& routes, const ListenerConfig& config, LeveledLogger logger,
          std::optional<HostAndPort> metricsAddress = std::nullopt,
          MoreMetricFamilies moreMetrics = {}, std::function<void()> reload = {},
          std::function<void()> onStop = {}, ServiceManagerSettings serviceManager = {});
  // Shuts down if shutdown was not called.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the metrics listener if asked to, binds and listens at the
  // configured address (or at override) with the start notice (for port 0,
  // after the bind, naming the port it got), then takes over
  // SIGINT and SIGTERM, and SIGHUP to reload the certificate when serving
  // TLS and whatever else the runtime was given to reload; only then is the
  // relay ready. The error is returned, not reported.
  Expected<void> serve(const std::optional<ListenAddress>& override);

  // Returns once a stop signal came; at once if not serving.
  void waitForStop();

  // Announces the stop, ends the watchdog, stops the listener (requests in
  // flight may finish, within its time limit) and the event loops, closing
  // every connection still open, then the metrics listener, which says
  // unhealthy from the first step on. Once.
  void shutdown();

 private:
  // Tells a service manager that asked that the relay is ready, and starts
  // the watchdog when it asked for one too.
  void notifyReady();

  // moreMetrics_, then the listen address once bound and the certificate's
  // expiry when serving TLS. On the metrics thread.
  std::vector<MetricFamily> metricFamilies();

  LeveledLogger logger_;
  ListenAddress configuredAddress_;
  std::shared_ptr<TlsContext> tls_;
  std::optional<HostAndPort> metricsAddress_;
  MoreMetricFamilies moreMetrics_;
  std::function<void()> reload_;
  std::function<void()> onStop_;
  ServiceManagerSettings serviceManager_;
  EventLoopPool loops_;
  HttpServer http_;
  bool listening_ = false;
  // True from the relay's bind until the start of shutdown; read by /healthz.
  std::atomic<bool> serving_{false};
  // Where the relay listens, from its bind on; read by the metrics thread.
  std::mutex listeningOnMutex_;
  std::string listeningOn_;
  // Gone before the loops it checks.
  std::unique_ptr<MetricsServer> metrics_;
  std::shared_ptr<OneShotEvent> stopRequested_;
  std::unique_ptr<SignalHandlers> signals_;
  std::unique_ptr<NotifySocket> notifySocket_;
  std::unique_ptr<Watchdog> watchdog_;
  bool shutDown_ = false;
};

}  // namespace halvetra
