#pragma once

#include <cstddef>
#include <vector>

#include "metrics/Counters.h"
#include "metrics/ProcessStats.h"
#include "metrics/PrometheusText.h"

namespace halvetra {

// The relay's metric families, from the counts, the DNS-SD state and the
// process's own figures.
std::vector<MetricFamily> relayMetricFamilies(const CounterTotals& totals, bool dnssdRegistered,
                                              const ProcessStats& process);

// The rooms' families, from the number of members of each room:
// halvetra_rooms and the histogram halvetra_room_peers. Sizes, not names: a
// label per room name would grow without bound.
std::vector<MetricFamily> roomMetricFamilies(const std::vector<std::size_t>& roomSizes);

// The Redis backplane's families, for a relay that has one:
// halvetra_backplane_connected and halvetra_backplane_messages_total by outcome.
std::vector<MetricFamily> backplaneMetricFamilies(const CounterTotals& totals, bool connected);

}  // namespace halvetra
