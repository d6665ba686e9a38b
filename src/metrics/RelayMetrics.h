#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "metrics/Counters.h"
#include "metrics/ProcessStats.h"
#include "metrics/PrometheusText.h"

namespace halvetra {

// The relay's metric families, from the counts, the DNS-SD state and the
// process's own figures, with halvetra_build_info naming this build's version.
std::vector<MetricFamily> relayMetricFamilies(const CounterTotals& totals, bool dnssdRegistered,
                                              const ProcessStats& process);

// halvetra_listen_info: where the relay listens, as its start notice writes
// the address, with the port the system chose for port 0.
std::vector<MetricFamily> listenMetricFamilies(const std::string& address);

// halvetra_log_lines_dropped_total: lines the console dropped while standard
// output did not take them.
std::vector<MetricFamily> logMetricFamilies(std::uint64_t droppedLines);

// The sample of halvetra_handshakes_total for handshakes refused with 401,
// for a relay that asks for tokens; appendFamilies puts it after the others.
std::vector<MetricFamily> tokenMetricFamilies(const CounterTotals& totals);

// halvetra_tls_certificate_expiry_timestamp_seconds, for a relay that serves TLS.
std::vector<MetricFamily> tlsMetricFamilies(double certificateExpiresAt);

// The rooms' families, from the number of members of each room:
// halvetra_rooms and the histogram halvetra_room_peers. Sizes, not names: a
// label per room name would grow without bound.
std::vector<MetricFamily> roomMetricFamilies(const std::vector<std::size_t>& roomSizes);

// The Redis backplane's families, for a relay that has one:
// halvetra_backplane_connected and halvetra_backplane_messages_total by outcome.
std::vector<MetricFamily> backplaneMetricFamilies(const CounterTotals& totals, bool connected);

// With peer ids, the outcomes of halvetra_messages_received_total that only
// they have, as samples for appendFamilies to add to that family.
std::vector<MetricFamily> peerIdMetricFamilies(const CounterTotals& totals);

// halvetra_remote_peers, for a relay with peer ids: the peers it knows of on
// the other relays.
std::vector<MetricFamily> remotePeerMetricFamilies(std::size_t remotePeers);

}  // namespace halvetra
