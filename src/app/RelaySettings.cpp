#include "app/RelaySettings.h"

#include <unistd.h>

#include <string>

#include "app/MetricsSettings.h"
#include "app/RelayConfig.h"
#include "backplane/RedisSettings.h"
#include "process/EnvironmentVariable.h"
#include "text/ControlCharacters.h"
#include "tls/TlsSettings.h"
#include "token/TokenSettings.h"

namespace halvetra {

namespace {

// The origins the environment allows, nothing when it leaves every origin
// welcome, or the error that ends the start when its value is not a list of origins.
Expected<std::optional<OriginAllowlist>> allowedOrigins() {
  std::string name(RelayConfig::kAllowedOriginsVariable);
  std::optional<std::string> value = environmentVariable(name);
  if (!value) return std::nullopt;
  auto parsed = OriginAllowlist::parse(*value);
  if (!parsed.ok()) return Error::withDescription(name + ": " + parsed.error().text);
  return *std::move(parsed);
}

// Whether the environment turns the switch that variable is on, or the error
// that ends the start when its value is neither on nor off.
Expected<bool> switchFromEnvironment(std::string_view variable) {
  std::string name(variable);
  std::optional<std::string> value = environmentVariable(name);
  if (!value || *value == "off") return false;
  if (*value == "on") return true;
  return Error::withDescription(name + ": \"" + escapeControlCharacters(*value) +
                                "\" is neither on nor off");
}

}  // namespace

Expected<RelaySettings> relaySettingsFromEnvironment(const LeveledLogger& logger) {
  RelaySettings settings;
  auto origins = allowedOrigins();
  if (!origins.ok()) return std::move(origins).error();
  settings.allowedOrigins = *std::move(origins);
  auto rooms = switchFromEnvironment(RelayConfig::kRoomsVariable);
  if (!rooms.ok()) return std::move(rooms).error();
  settings.rooms = *rooms;
  auto peerIds = switchFromEnvironment(RelayConfig::kPeerIdsVariable);
  if (!peerIds.ok()) return std::move(peerIds).error();
  settings.peerIds = *peerIds;
  auto backplane = redisSettings(environmentVariable);
  if (!backplane.ok()) return std::move(backplane).error();
  settings.backplane = *std::move(backplane);
  auto tokens = tokenSettings(environmentVariable);
  if (!tokens.ok()) return std::move(tokens).error();
  settings.tokens = *std::move(tokens);
  // Said before TLS is read, so a start that fails there still shows the key it took.
  if (settings.tokens) {
    log(logger, LogLevel::Notice, "Token key: " + tokenKeyInUse(*settings.tokens));
  }
  auto tls = tlsSettings(environmentVariable);
  if (!tls.ok()) return std::move(tls).error();
  settings.tls = *std::move(tls);
  auto metricsAddress = metricsBind(environmentVariable);
  if (!metricsAddress.ok()) return std::move(metricsAddress).error();
  settings.metricsAddress = *std::move(metricsAddress);
  settings.serviceManager = serviceManagerSettings(environmentVariable, ::getpid());
  return settings;
}

}  // namespace halvetra
