#include "app/Runtime.h"

#include "log/ConsoleLogSink.h"
#include "net/StopSignals.h"

namespace halvetra {

Runtime::Runtime(const RouteTable& routes, const ListenerConfig& config, LeveledLogger logger)
    : logger_(logger),
      configuredAddress_(config.address),
      loops_(EventLoopPool::usableProcessors()),
      http_(loops_, routes, config, std::move(logger)) {}

Runtime::~Runtime() { shutdown(); }

std::optional<Error> Runtime::serve(const std::optional<ListenAddress>& override) {
  ListenAddress address = effectiveAddress(configuredAddress_, override);
  // Before binding, so the attempt shows even when the bind fails.
  log(logger_, LogLevel::Notice, "Server starting on " + addressText(address));
  if (auto error = http_.start(address)) return error;
  listening_ = true;
  stopSignal_ = std::make_shared<StopSignal>();
  signals_ = std::make_unique<StopSignals>([stop = stopSignal_] {
    // An empty line, so what follows starts clear of the terminal's "^C".
    writeOutput("\n");
    stop->complete();
  });
  return std::nullopt;
}

void Runtime::waitForStop() {
  if (stopSignal_) stopSignal_->wait();
}

void Runtime::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  if (stopSignal_) stopSignal_->complete();
  if (listening_) {
    if (auto error = http_.stop()) {
      log(logger_, LogLevel::Error, "Could not stop HTTP server: " + error->text());
    }
    listening_ = false;
  }
  signals_.reset();
  loops_.stop();
}

}  // namespace halvetra
