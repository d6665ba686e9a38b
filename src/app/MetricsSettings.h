#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "log/Error.h"
#include "net/ListenerConfig.h"

namespace halvetra {

// A HOST:PORT value as the metrics listener takes it: a host (an IPv6
// address in brackets) and a port from 0 (the system picks one) to 65535;
// the error names variable.
std::variant<HostAndPort, Error> parseMetricsBind(std::string_view variable,
                                                  std::string_view value);

// Where the environment asks the metrics listener to be: nothing when the
// variable is unset, else its parsed value or the error that ends the start.
std::variant<std::optional<HostAndPort>, Error> metricsBindFromEnvironment();

}  // namespace halvetra
