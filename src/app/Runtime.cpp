/*
 * Carries a relay from start to stop: construction sets up the event loops and the HTTP server,
 * serve opens the listeners and hooks up the signals, waitForStop blocks the main thread, and
 * shutdown takes it all down. The signal handler and the main thread meet in stopRequested_, which
 * one completes and the other waits on. The metrics thread reads along through serving_, an
 * atomic, and listeningOn_, which has its own mutex.
 */
#include "app/Runtime.h"

#include "app/MetricsServer.h"
#include "log/ConsoleLogSink.h"
#include "log/ErrorReport.h"
#include "metrics/RelayMetrics.h"
#include "process/NotifySocket.h"
#include "process/OneShotEvent.h"
#include "process/SignalHandlers.h"
#include "process/Watchdog.h"
#include "text/KeptTexts.h"
#include "tls/TlsContext.h"

namespace halvetra {

// Members are initialized in the order the header declares them, which matters twice here: logger_
// copies logger before http_ moves from it, and loops_ exists before http_ is handed it.
Runtime::Runtime(const RouteTable& routes, const ListenerConfig& config, LeveledLogger logger,
                 std::optional<HostAndPort> metricsAddress, MoreMetricFamilies moreMetrics,
                 std::function<void()> reload, std::function<void()> onStop,
                 ServiceManagerSettings serviceManager)
    : logger_(logger),
      configuredAddress_(config.address),
      tls_(config.tls),
      metricsAddress_(std::move(metricsAddress)),
      moreMetrics_(std::move(moreMetrics)),
      reload_(std::move(reload)),
      onStop_(std::move(onStop)),
      serviceManager_(std::move(serviceManager)),
      loops_(EventLoopPool::usableProcessors()),
      http_(loops_, routes, config, std::move(logger)) {}

Runtime::~Runtime() { shutdown(); }

// An early error return leaves stopRequested_ null and listening_ false, so waitForStop returns at
// once and shutdown skips the HTTP server but still stops a metrics listener that had been
// started.
Expected<void> Runtime::serve(const std::optional<ListenAddress>& override) {
  // First, so a metrics address that cannot be had ends the start before
  // the relay takes its port.
  if (metricsAddress_) {
    metrics_ = std::make_unique<MetricsServer>(loops_, serving_, logger_,
                                               [this] { return metricFamilies(); });
    if (auto started = metrics_->start(*metricsAddress_); !started.ok()) return started;
  }
  ListenAddress address = effectiveAddress(configuredAddress_, override);
  if (tls_) log(logger_, LogLevel::Notice, "TLS certificate: " + tls_->describe());
  auto announce = [this](const std::string& where) {
    log(logger_, LogLevel::Notice, std::string(kept::kServerStarting) + where);
  };
  if (auto error = http_.start(address, announce)) return *error;
  listening_ = true;
  // With port 0 asked for, address would still say 0; the bound port replaces it so that the
  // address shown in the metrics is one a client can use. A Unix socket path has no port and stays
  // as it is.
  if (auto* tcp = std::get_if<HostAndPort>(&address)) tcp->port = http_.boundPort();
  {
    // The metrics listener is already running by now, so a scrape may be reading this string while
    // it is written.
    std::lock_guard lock(listeningOnMutex_);
    listeningOn_ = addressText(address, tls_ != nullptr);
  }
  serving_ = true;
  // Must be made before the signal handlers, whose closure copies this pointer and calls complete
  // on it without a null check.
  stopRequested_ = std::make_shared<OneShotEvent>();
  std::function<void()> reload;
  if (tls_ || reload_) {
    // Holds its own copies instead of this, so the closure does not lean on the runtime's members.
    // The two reloads are independent: a certificate that fails to load is logged, and more still
    // runs.
    reload = [tls = tls_, more = reload_, logger = logger_] {
      if (tls) {
        if (auto reloaded = tls->reload(); !reloaded.ok()) {
          log(logger, LogLevel::Error,
              "Could not reload the TLS certificate, still serving " + tls->describe() + ": " +
                  errorReport(reloaded.error(), LogLevel::Info).text);
        } else {
          log(logger, LogLevel::Notice, "Reloaded TLS certificate: " + tls->describe());
        }
      }
      if (more) more();
    };
  }
  signals_ = std::make_unique<SignalHandlers>(
      [stop = stopRequested_, onStop = onStop_] {
        // Runs before complete below, which wakes the main thread and lets the teardown begin.
        if (onStop) onStop();
        // An empty line, so what follows starts clear of the terminal's "^C";
        // queued like a log line, so a stuck standard output cannot hold the stop.
        ConsoleLogSink::standardOutput().write("\n");
        stop->complete();
      },
      std::move(reload));
  notifyReady();
  return {};
}

std::vector<MetricFamily> Runtime::metricFamilies() {
  std::vector<MetricFamily> families;
  if (moreMetrics_) families = moreMetrics_();
  {
    std::lock_guard lock(listeningOnMutex_);
    // Still empty when a scrape comes before the bind, and then the family is left out.
    if (!listeningOn_.empty()) appendFamilies(families, listenMetricFamilies(listeningOn_));
  }
  if (tls_) appendFamilies(families, tlsMetricFamilies(tls_->expiresAt()));
  return families;
}

// The watchdog reports through the notify socket, so an interval without a socket has no effect.
void Runtime::notifyReady() {
  if (!serviceManager_.notifySocket) return;
  notifySocket_ = std::make_unique<NotifySocket>(*serviceManager_.notifySocket);
  notifySocket_->send("READY=1");
  if (auto interval = serviceManager_.watchdogInterval) {
    watchdog_ = std::make_unique<Watchdog>(
        *notifySocket_, *interval, [this](auto limit) { return loops_.respondsWithin(limit); });
  }
}

void Runtime::waitForStop() {
  if (stopRequested_) stopRequested_->wait();
}

// The flag makes a second call return at once, as when the destructor follows an explicit
// shutdown.
void Runtime::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  serving_ = false;
  // The main thread comes here as soon as a stop signal arrives, so this is
  // also the moment that signal begins the stop.
  if (notifySocket_) notifySocket_->send("STOPPING=1");
  // Before the loops stop: the probe must not post to a pool being stopped.
  watchdog_.reset();
  // A stop need not come from a signal, as when serving ends through the destructor; completing
  // here releases a waiter in that case too.
  if (stopRequested_) stopRequested_->complete();
  if (listening_) {
    // A failure here is only logged, so the loops and the metrics listener are still stopped.
    if (auto error = http_.stop()) {
      log(logger_, LogLevel::Error, std::string(kept::kCouldNotStopServer) + error->text());
    }
    listening_ = false;
  }
  signals_.reset();
  loops_.stop();
  if (metrics_) metrics_->stop();
}

}  // namespace halvetra
