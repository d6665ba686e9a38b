#include "app/MetricsSettings.h"

#include <charconv>
#include <string>

#include "app/RelayConfig.h"
#include "process/EnvironmentVariable.h"
#include "text/ControlCharacters.h"

namespace halvetra {

std::variant<HostAndPort, Error> parseMetricsBind(std::string_view variable,
                                                  std::string_view value) {
  auto refuse = [&](std::string_view why) {
    return Error::withDescription(std::string(variable) + ": " + std::string(why) + ", not \"" +
                                  escapeControlCharacters(value) + "\" (expected HOST:PORT, e.g. " +
                                  "127.0.0.1:9464)");
  };
  std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return refuse("no port");
  std::string_view host = value.substr(0, colon);
  std::string_view port = value.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return refuse("an IPv6 address goes in brackets");
  }
  if (host.empty()) return refuse("no host");
  std::uint16_t number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    return refuse("the port must be a number from 0 to 65535");
  }
  return HostAndPort{std::string(host), number};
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
