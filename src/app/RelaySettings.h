#pragma once

#include <memory>
#include <optional>

#include "backplane/BackplaneSettings.h"
#include "http/Origin.h"
#include "log/Error.h"
#include "log/LeveledLogger.h"
#include "net/ListenerConfig.h"
#include "process/ServiceManager.h"
#include "tls/TlsContext.h"
#include "token/TokenVerifier.h"

namespace halvetra {

// Everything serve reads from the environment, read once, after the
// environment files and before the listener opens.
struct RelaySettings {
  std::optional<OriginAllowlist> allowedOrigins;  // nothing: every origin is welcome
  bool rooms = false;
  bool peerIds = false;
  std::optional<BackplaneSettings> backplane;
  std::shared_ptr<TokenVerifier> tokens;      // none: no token is asked for
  std::shared_ptr<TlsContext> tls;            // none: plain
  std::optional<HostAndPort> metricsAddress;  // nothing: no metrics listener
  ServiceManagerSettings serviceManager;
};

// Reads them from the process environment, in this order, and ends at the
// first error: the allowed origins, rooms, peer ids, the backplane, the
// token key (whose notice logger gets as soon as it is read), TLS, the
// metrics address, then what a service manager asks for.
Expected<RelaySettings> relaySettingsFromEnvironment(const LeveledLogger& logger);

}  // namespace halvetra
