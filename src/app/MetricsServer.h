#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <vector>

#include "http/HttpServer.h"
#include "http/RouteTable.h"
#include "log/Error.h"
#include "log/LeveledLogger.h"
#include "metrics/PrometheusText.h"
#include "net/EventLoop.h"
#include "net/ListenerConfig.h"

namespace halvetra {

// Families beyond the counters' and the process's, made at each scrape on the
// metrics thread.
using MoreMetricFamilies = std::function<std::vector<MetricFamily>()>;

// GET /metrics, GET /healthz and the status page at GET / on a plain-HTTP
// listener and event loop of their own, apart from the relay's: a relay loop
// that is stuck cannot take its own health check down with it. Logs nothing
// per request. Started and stopped from the main thread.
class MetricsServer {
 public:
  // relayLoops are the loops /healthz checks; relayServing says whether the
  // relay listens and is not stopping. Both must outlive the server.
  MetricsServer(EventLoopPool& relayLoops, const std::atomic<bool>& relayServing,
                LeveledLogger logger, MoreMetricFamilies more = {});
  ~MetricsServer();

  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Binds and listens at address, with the notice naming it (for port 0,
  // after the bind, naming the port it got). The error, naming the variable,
  // is returned, not reported.
  Expected<void> start(const HostAndPort& address);

  // Closes the listener and ends the server's loop. Once; after the relay's
  // loops have stopped, so /healthz answers 503 to the end.
  void stop();

 private:
  LeveledLogger logger_;
  RouteTable routes_;
  EventLoopPool metricsThread_;  // one loop of its own, apart from the relay's
  HttpServer http_;
  bool listening_ = false;
  bool stopped_ = false;
};

}  // namespace halvetra
