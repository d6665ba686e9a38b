#include "relay/RunRelay.h"

#include <signal.h>

#include "cli/CommandLine.h"
#include "cli/EnvFile.h"
#include "cli/RunEnvironment.h"
#include "http/Server.h"
#include "log/ConsoleLogSink.h"
#include "log/ErrorReport.h"
#include "relay/RelayConfig.h"

namespace halvetra {

int runRelay(const std::vector<std::string>& arguments) {
  // A peer or reader that goes away must cost a failed write, not the process.
  ::signal(SIGPIPE, SIG_IGN);

  writeTraceLine(RelayConfig::kBanner);

  RunEnvironment environment = detectEnvironment(arguments);

  std::optional<Error> error;
  {
    Server server;
    loadEnvironmentFiles(environment, server.logger());
    server.setListenPort(RelayConfig::kListenPort);
    server.setListenHost(std::string(RelayConfig::kListenHost));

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
