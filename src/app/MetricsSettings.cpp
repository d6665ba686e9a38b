/*
 * Turns the metrics listener's environment setting into an address, keeping three outcomes apart:
 * unset gives nothing, a usable value gives host and port, and anything else gives an error naming
 * the variable and showing the value escaped.
 */
#include "app/MetricsSettings.h"

#include <string>

#include "app/RelayConfig.h"
#include "process/EnvironmentVariable.h"
#include "text/ControlCharacters.h"
#include "text/HostPort.h"

namespace halvetra {

Expected<HostAndPort> parseMetricsBind(std::string_view variable, std::string_view value) {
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
  // The host is read unchecked, relying on a value without one having come back as NoHost.
  return HostAndPort{std::string(*parsed->host), parsed->port};
}

Expected<std::optional<HostAndPort>> metricsBind(
    const std::function<std::optional<std::string>(std::string_view)>& getVariable) {
  std::string name(RelayConfig::kMetricsBindVariable);
  std::optional<std::string> value = getVariable(name);
  // Unset alone means no listener; a variable set to an empty string still goes to the parser.
  if (!value) return std::nullopt;
  auto parsed = parseMetricsBind(name, *value);
  if (!parsed.ok()) return std::move(parsed).error();
  return *std::move(parsed);
}

}  // namespace halvetra
