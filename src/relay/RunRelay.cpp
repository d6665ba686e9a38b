#include "relay/RunRelay.h"

#include <signal.h>
#include <sys/resource.h>

#include "advertise/Advertisement.h"
#include "cli/CommandLine.h"
#include "cli/EnvFile.h"
#include "cli/RunEnvironment.h"
#include "http/Server.h"
#include "log/ConsoleLogSink.h"
#include "log/ErrorReport.h"
#include "relay/MachineName.h"
#include "relay/Relay.h"
#include "relay/RelayConfig.h"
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

  std::optional<Error> error;
  {
    Server server;
    loadEnvironmentFiles(environment, server.logger());
    server.setListenPort(RelayConfig::kListenPort);
    server.setListenHost(std::string(RelayConfig::kListenHost));

    auto relay = std::make_shared<Relay>();
    registerWebSocketRoute(
        server.routes(),
        {{""},
         {RelayConfig::kMaxFrameSize, RelayConfig::kMaxMessageSize, RelayConfig::kMaxQueuedBytes},
         // Every handshake that passes the checks is welcome, with no headers of ours.
         [](const HttpRequest&) { return std::optional<std::vector<HttpHeader>>(std::in_place); },
         [relay](const HttpRequest&, const std::shared_ptr<ClientConnection>& connection) {
           relay->admit(connection);
         }});

    error = server.runServer([&] { return runCommandLine(environment, server); });
    server.shutdownServer();
  }

  if (error) {
    writeTraceLine(std::string(RelayConfig::kErrorLinePrefix) +
                   errorReport(*error, LogLevel::Info).text);
  }
  ConsoleLogSink::standardOutput().flush();
  // A failed run must not look like success to whoever started the relay.
  return error ? 1 : 0;
}

}  // namespace halvetra
