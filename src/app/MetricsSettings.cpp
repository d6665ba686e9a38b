#include "app/MetricsSettings.h"

#include <string>

#include "app/RelayConfig.h"
#include "process/EnvironmentVariable.h"
#include "text/ControlCharacters.h"
#include "text/HostPort.h"

namespace halvetra {

std::variant<HostAndPort, Error> parseMetricsBind(std::string_view variable,
                                                  std::string_view value) {
  auto refuse = [&](std::string_view why) {
    return Error::withDescription(std::string(variable) + ": " + std::string(why) + ", not \"" +
                                  escapeControlCharacters(value) + "\" (expected HOST:PORT, e.g. " +
                                  "127.0.0.1:9464)");
  };
  // Brackets only around the whole host, the port after the last colon.
  constexpr HostPortRule kRule{.leadingBracket = false, .lastColon = true, .portRequired = true};
  auto parsed = parseHostPort(value, kRule);
  if (!parsed.ok()) {
    switch (parsed.error()) {
      case HostPortProblem::NoPort:
        return refuse("no port");
      case HostPortProblem::UnbracketedColon:
        return refuse("an IPv6 address goes in brackets");
      case HostPortProblem::NoHost:
        return refuse("no host");
      default:  // BadPort: without brackets first or a host check, nothing else can come
        return refuse("the port must be a number from 0 to 65535");
    }
  }
  return HostAndPort{std::string(*parsed->host), parsed->port};
}

std::variant<std::optional<HostAndPort>, Error> metricsBindFromEnvironment() {
  std::string name(RelayConfig::kMetricsBindVariable);
  std::optional<std::string> value = environmentVariable(name);
  if (!value) return std::nullopt;
  auto parsed = parseMetricsBind(name, *value);
  if (auto* error = std::get_if<Error>(&parsed)) return std::move(*error);
  return std::get<HostAndPort>(std::move(parsed));
}

}  // namespace halvetra
