#include "relay/RunRelay.h"

#include <signal.h>

#include "cli/CommandLine.h"
#include "cli/EnvFile.h"
#include "cli/RunEnvironment.h"
#include "http/Server.h"
#include "log/ConsoleLogSink.h"
#include "log/ErrorReport.h"
#include "relay/ClientSet.h"
#include "relay/MachineName.h"
#include "relay/Relay.h"
#include "relay/RelayConfig.h"
#include "websocket/WebSocketRoute.h"

namespace halvetra {

int runRelay(const std::vector<std::string>& arguments) {
  // A peer or reader that goes away must cost a failed write, not the process.
  ::signal(SIGPIPE, SIG_IGN);

  writeTraceLine(RelayConfig::kBanner);
  std::string machineName = localMachineName();
  writeTraceLine(machineName);

  RunEnvironment environment = detectEnvironment(arguments);

  std::optional<Error> error;
  {
    Server server;
    loadEnvironmentFiles(environment, server.logger());
    server.setListenPort(RelayConfig::kListenPort);
    server.setListenHost(std::string(RelayConfig::kListenHost));

    auto clients = std::make_shared<ClientSet>();
    registerWebSocketRoute(
        server.routes(),
        {{""},
         {RelayConfig::kMaxFrameSize, RelayConfig::kMaxMessageSize, RelayConfig::kMaxQueuedBytes},
         // Every handshake that passes the checks is welcome, with no headers of ours.
         [](const HttpRequest&) { return std::optional<std::vector<HttpHeader>>(std::in_place); },
         [clients](const HttpRequest& request,
                   const std::shared_ptr<ClientConnection>& connection) {
           admitConnection(clients, request, connection);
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
