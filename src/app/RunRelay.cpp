#include "app/RunRelay.h"

#include <signal.h>
#include <sys/resource.h>

#include <memory>
#include <optional>
#include <variant>

#include "advertise/Advertisement.h"
#include "advertise/MachineName.h"
#include "app/MetricsSettings.h"
#include "app/ProcessEnvironment.h"
#include "app/RelayConfig.h"
#include "app/Runtime.h"
#include "app/TlsSettings.h"
#include "app/WorkingDirectory.h"
#include "cli/CommandLine.h"
#include "cli/EnvFile.h"
#include "cli/HelpOutput.h"
#include "cli/RunEnvironment.h"
#include "http/Origin.h"
#include "http/RouteTable.h"
#include "http/StatusError.h"
#include "log/ConsoleLogSink.h"
#include "log/ErrorReport.h"
#include "net/ListenerConfig.h"
#include "relay/Relay.h"
#include "websocket/WebSocketRoute.h"

namespace halvetra {

namespace {

// Every peer costs a descriptor; the usual soft limit of 1024 would cap the
// relay far below what the machine allows.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void advertiseRelay(const std::string& machineName) {
  advertiseService({machineName, std::string(RelayConfig::kAdvertisedServiceType),
                    std::string(RelayConfig::kAdvertisedDomain), RelayConfig::kAdvertisedPort});
}

// The one route: WebSocket at the root, every member of one relay. With an
// allowlist, a handshake from an origin not on it is refused with 403.
RouteTable relayRoutes(std::optional<OriginAllowlist> allowedOrigins) {
  RouteTable routes;
  auto relay = std::make_shared<Relay>(RelayConfig::kKeepAliveInterval);
  registerWebSocketRoute(
      routes,
      {{""},
       {RelayConfig::kMaxFrameSize, RelayConfig::kMaxMessageSize, RelayConfig::kMaxQueuedBytes},
       [origins = std::move(allowedOrigins)](const HttpRequest& request) -> UpgradeDecision {
         if (origins && !origins->admitsRequest(request.headers)) return forbiddenError();
         return std::vector<HttpHeader>{};  // no headers of ours
       },
       [relay](const HttpRequest&, const std::shared_ptr<WebSocketSession>& session) {
         relay->admit(session);
       }});
  return routes;
}

std::vector<RouteRow> routeRows(const RouteTable& routes) {
  std::vector<RouteRow> rows;
  for (const Route& route : routes.routes()) rows.push_back({route.method, routePath(route)});
  return rows;
}

// The origins the environment allows, nothing when it leaves every origin
// welcome, or the error that ends the start when its value is not a list of origins.
std::variant<std::optional<OriginAllowlist>, Error> allowedOrigins() {
  std::string name(RelayConfig::kAllowedOriginsVariable);
  std::optional<std::string> value = environmentVariable(name);
  if (!value) return std::nullopt;
  auto parsed = OriginAllowlist::parse(*value);
  if (const auto* problem = std::get_if<OriginProblem>(&parsed)) {
    return Error::withDescription(name + ": " + problem->text);
  }
  return std::get<OriginAllowlist>(std::move(parsed));
}

// Where serve was asked to listen; nothing means the configured address.
std::optional<ListenAddress> requestedAddress(const Serve& serve) {
  if (serve.unixSocket) return UnixSocketPath{*serve.unixSocket};
  if (serve.host || serve.port) return HostAndPort{serve.host, serve.port};
  return std::nullopt;
}

// Serves until a stop signal, then takes everything down in order.
std::optional<Error> serveUntilStopped(const Serve& serve, const RouteTable& routes,
                                       const LeveledLogger& logger) {
  ListenerConfig config;
  config.address = HostAndPort{std::string(RelayConfig::kListenHost), RelayConfig::kListenPort};
  auto tls = tlsFromEnvironment();
  if (auto* error = std::get_if<Error>(&tls)) {
    reportError(logger, *error);
    return *error;
  }
  config.tls = std::get<std::shared_ptr<TlsContext>>(std::move(tls));
  auto metricsAddress = metricsBindFromEnvironment();
  if (auto* error = std::get_if<Error>(&metricsAddress)) {
    reportError(logger, *error);
    return *error;
  }
  Runtime runtime(routes, config, logger,
                  std::get<std::optional<HostAndPort>>(std::move(metricsAddress)));
  std::optional<Error> error = runtime.serve(requestedAddress(serve));
  if (error) {
    reportError(logger, *error);
  } else {
    runtime.waitForStop();
  }
  runtime.shutdown();
  return error;
}

// Does what the command line asked for. An error is reported here and returned.
std::optional<Error> dispatch(const std::variant<Invocation, Error>& parsed,
                              const LeveledLogger& logger) {
  if (const auto* error = std::get_if<Error>(&parsed)) {
    reportError(logger, *error);
    return *error;
  }
  const Invocation& invocation = std::get<Invocation>(parsed);
  if (const auto* serve = std::get_if<Serve>(&invocation)) {
    // Only serve reads the variable, so help and the route table work whatever it holds.
    auto origins = allowedOrigins();
    if (const auto* error = std::get_if<Error>(&origins)) {
      reportError(logger, *error);
      return *error;
    }
    RouteTable routes = relayRoutes(std::get<std::optional<OriginAllowlist>>(std::move(origins)));
    return serveUntilStopped(*serve, routes, logger);
  }
  if (const auto* text = std::get_if<ShowText>(&invocation)) {
    writeOutput(text->text);
  } else if (std::holds_alternative<ShowRoutes>(invocation)) {
    writeOutput(routeTableText(routeRows(relayRoutes(std::nullopt))));
  } else {
    writeOutput("Done.\n");
  }
  return std::nullopt;
}

}  // namespace

int runRelay(const std::vector<std::string>& arguments) {
  // A peer or reader that goes away must cost a failed write, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();

  writeTraceLine(RelayConfig::kBanner);
  std::string machineName = localMachineName();
  writeTraceLine(machineName);
  advertiseRelay(machineName);

  RunEnvironment environment = detectEnvironment(arguments);
  LeveledLogger logger = makeLogger(std::string(kApplicationLabel));
  warnIfStartedInBuildFolder();
  loadEnvironmentFiles(environment, logger);

  std::optional<Error> error = dispatch(parseCommandLine(environment), logger);
  if (error) {
    writeTraceLine(std::string(RelayConfig::kErrorLinePrefix) +
                   errorReport(*error, LogLevel::Info).text);
  }
  ConsoleLogSink::standardOutput().flush();
  // A failed run must not look like success to whoever started the relay.
  return error ? 1 : 0;
}

}  // namespace halvetra
