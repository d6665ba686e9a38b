#pragma once

#include <vector>

#include "metrics/Counters.h"
#include "metrics/ProcessStats.h"
#include "metrics/PrometheusText.h"

namespace halvetra {

// The relay's metric families, from the counts, the DNS-SD state and the
// process's own figures.
std::vector<MetricFamily> relayMetricFamilies(const CounterTotals& totals, bool dnssdRegistered,
                                              const ProcessStats& process);

}  // namespace halvetra
