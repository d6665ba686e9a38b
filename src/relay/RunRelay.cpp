#include "relay/RunRelay.h"

#include "log/ConsoleLogSink.h"
#include "log/WorkingDirectory.h"
#include "relay/RelayConfig.h"

namespace halvetra {

int runRelay([[maybe_unused]] const std::vector<std::string>& arguments) {
  writeTraceLine(RelayConfig::kBanner);
  warnIfStartedInBuildFolder();
  ConsoleLogSink::standardOutput().flush();
  return 0;
}

}  // namespace halvetra
