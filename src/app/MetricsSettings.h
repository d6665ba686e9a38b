#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "log/Error.h"
#include "net/ListenerConfig.h"

namespace halvetra {

// A HOST:PORT value as the metrics listener takes it: a host (an IPv6
// address in brackets) and a port from 0 (the system picks one) to 65535;
// the error names variable.
Expected<HostAndPort> parseMetricsBind(std::string_view variable, std::string_view value);

// Where the variable asks the metrics listener to be: nothing when it is
// unset, else its parsed value or the error that ends the start.
// getVariable stands for getenv.
Expected<std::optional<HostAndPort>> metricsBind(
    const std::function<std::optional<std::string>(std::string_view)>& getVariable);

}  // namespace halvetra
