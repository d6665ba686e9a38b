/*
 * Serves a status page, Prometheus metrics and a health probe over HTTP on an event loop separate
 * from the relay's. The metrics handler gathers its figures afresh for each request, while the
 * probe reads the relay's shared serving flag and has its loops answer within a limit.
 * Construction builds the routes, then the loop, then the HTTP server that uses both. After that,
 * start binds the listener, and stop closes it before ending the loop.
 */
#include "app/MetricsServer.h"

#include <memory>

#include "app/RelayConfig.h"
#include "app/StatusPage.h"
#include "log/ConsoleLogSink.h"
#include "log/ErrorReport.h"
#include "metrics/Counters.h"
#include "metrics/ProcessStats.h"
#include "metrics/PrometheusText.h"
#include "metrics/RelayMetrics.h"

namespace halvetra {

namespace {

// Not the relay's logger: a request here is nobody's news, so nothing short
// of critical is written.
LeveledLogger quiet(LeveledLogger logger) {
  logger.threshold = LogLevel::Critical;
  return logger;
}

HttpResponse textResponse(int status, std::string contentType, std::string body) {
  return {status,
          {{"content-type", std::move(contentType)}, {"cache-control", "no-store"}},
          std::move(body)};
}

RouteTable metricsRoutes(EventLoopPool& relayLoops, const std::atomic<bool>& relayServing,
                         MoreMetricFamilies more) {
  RouteTable routes;
  routes.add("GET", {}, [](HttpRequest&) -> RouteResult {
    HttpResponse page = textResponse(200, "text/html; charset=utf-8", std::string(kStatusPage));
    // The page is whole in itself: nothing from elsewhere may load into it.
    page.headers.push_back({"content-security-policy",
                            "default-src 'none'; script-src 'unsafe-inline'; "
                            "style-src 'unsafe-inline'; connect-src 'self'"});
    return page;
  });
  routes.add("GET", {"metrics"}, [more = std::move(more)](HttpRequest&) -> RouteResult {
    std::vector<MetricFamily> families =
        relayMetricFamilies(counterTotals(), dnssdRegistered(), readProcessStats());
    appendFamilies(families, logMetricFamilies(ConsoleLogSink::standardOutput().droppedLines()));
    if (more) appendFamilies(families, more());
    return textResponse(200, kPrometheusContentType, prometheusText(families));
  });
  // The flag is read first so that a stopping relay answers 503 without waiting on its loops, and
  // again afterwards because a stop may begin during that wait.
  routes.add("GET", {"healthz"}, [&relayLoops, &relayServing](HttpRequest&) -> RouteResult {
    // Unhealthy from the start of a stop: the loops still run, but the relay is going.
    bool healthy = relayServing.load() &&
                   relayLoops.respondsWithin(RelayConfig::kLoopAnswerLimit) && relayServing.load();
    if (healthy) return textResponse(200, "text/plain; charset=utf-8", "ok\n");
    return textResponse(503, "text/plain; charset=utf-8", "unavailable\n");
  });
  return routes;
}

}  // namespace

// Members initialise in declaration order, so logger_ copies logger before the last initialiser
// moves it into quiet.
MetricsServer::MetricsServer(EventLoopPool& relayLoops, const std::atomic<bool>& relayServing,
                             LeveledLogger logger, MoreMetricFamilies more)
    : logger_(logger),
      routes_(metricsRoutes(relayLoops, relayServing, std::move(more))),
      metricsThread_(1),
      http_(metricsThread_, routes_, ListenerConfig{}, quiet(std::move(logger))) {}

MetricsServer::~MetricsServer() { stop(); }

Expected<void> MetricsServer::start(const HostAndPort& address) {
  std::string where;
  auto error = http_.start(address, [&](const std::string& bound) {
    where = bound;
    // logger_ keeps the caller's threshold, so this notice can show; the silenced copy went to
    // http_.
    log(logger_, LogLevel::Notice, "Metrics and health on " + where);
  });
  if (error) {
    return Error::withDescription(std::string(RelayConfig::kMetricsBindVariable) + " " + where +
                                  ": " + errorReport(*error, LogLevel::Info).text);
  }
  // Set on success alone, so stop leaves a listener that failed to start untouched.
  listening_ = true;
  return {};
}

// A repeat call returns at once, which lets the destructor run this after an explicit stop. The
// loop is stopped even when start failed or was not called, since metricsThread_ is made in the
// constructor.
void MetricsServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (listening_) http_.stop();
  metricsThread_.stop();
}

}  // namespace halvetra
