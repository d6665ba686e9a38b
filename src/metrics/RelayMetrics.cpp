/*
 * Turns counts and state read elsewhere into metric families, building new ones on each call and
 * keeping nothing between calls. Two small helpers make the common shapes, a lone unlabelled value
 * and a row of counters told apart by one label; the room histogram is worked out by hand. The
 * families for handshakes and received messages are built in two parts by different functions,
 * which share a name so that appendFamilies can join them. prometheusText then writes the result
 * out.
 */
#include "metrics/RelayMetrics.h"

#include <algorithm>
#include <string>
#include <utility>

namespace halvetra {

namespace {

using Type = MetricFamily::Type;

// Name and help are shared by relayMetricFamilies and peerIdMetricFamilies. appendFamilies joins
// families by name, so a spelling that differed in one of them would leave two families instead of
// one.
constexpr const char* kMessagesReceived = "halvetra_messages_received_total";
constexpr const char* kMessagesReceivedHelp =
    "Messages received from peers, by what the relay made of them.";

// A double holds whole numbers exactly up to 2^53; a larger total is rounded to one nearby.
double value(const CounterTotals& totals, Counter counter) {
  return static_cast<double>(total(totals, counter));
}

// The innermost empty braces are the label list, so the one sample has no labels, and its suffix
// stays empty.
MetricFamily single(std::string name, std::string help, Type type, double value) {
  return {std::move(name), std::move(help), type, {{{}, value}}};
}

// One sample per label value, in the order given.
MetricFamily labelled(std::string name, std::string help, const std::string& label,
                      const CounterTotals& totals,
                      std::initializer_list<std::pair<const char*, Counter>> counters) {
  MetricFamily family{std::move(name), std::move(help), Type::Counter, {}};
  // A counter still at 0 gets its sample too, so a series is there before its first event.
  for (const auto& [labelValue, counter] : counters) {
    family.samples.push_back({{{label, labelValue}}, value(totals, counter)});
  }
  return family;
}

// Shared with tokenMetricFamilies, whose 401 sample has to land in the same family as the other
// answers.
constexpr const char* kHandshakesName = "halvetra_handshakes_total";
constexpr const char* kHandshakesHelp = "WebSocket handshakes, by the answer they got.";

}  // namespace

std::vector<MetricFamily> relayMetricFamilies(const CounterTotals& totals, bool dnssdRegistered,
                                              const ProcessStats& process) {
  // Joins and leaves are summed from every loop one after the other, so a
  // peer that comes and goes meanwhile could make a moment's difference negative.
  double joined = value(totals, Counter::PeersJoined);
  // With 3 joins and 4 leaves read, the peers gauge below shows 0, not -1.
  double left = value(totals, Counter::PeersLeft);
  return {
      {"halvetra_build_info",
       "Always 1; the version of this build is its label.",
       Type::Gauge,
       {{{{"version", HALVETRA_VERSION}}, 1}}},
      single("halvetra_peers", "WebSocket peers connected to the relay.", Type::Gauge,
             joined > left ? joined - left : 0),
      labelled(kHandshakesName, kHandshakesHelp, "result", totals,
               {{"switched", Counter::HandshakesSwitched},
                {"400", Counter::HandshakesBadRequest},
                {"403", Counter::HandshakesForbidden},
                {"426", Counter::HandshakesUpgradeRequired}}),
      labelled(kMessagesReceived, kMessagesReceivedHelp, "outcome", totals,
               {{"relayed", Counter::MessagesRelayed},
                {"not_object", Counter::MessagesNotObject},
                {"no_type", Counter::MessagesNoType},
                {"binary", Counter::MessagesBinary},
                {"too_big", Counter::MessagesTooBig}}),
      single("halvetra_deliveries_total", "Relayed messages handed to a recipient.", Type::Counter,
             value(totals, Counter::Deliveries)),
      single("halvetra_delivered_bytes_total",
             "Payload bytes of the relayed messages handed to recipients.", Type::Counter,
             value(totals, Counter::DeliveredBytes)),
      single("halvetra_slow_readers_dropped_total",
             "Peers closed with 1008 for falling too far behind.", Type::Counter,
             value(totals, Counter::SlowReadersDropped)),
      single("halvetra_keepalive_closes_total",
             "Peers closed for leaving a ping unanswered for a whole interval.", Type::Counter,
             value(totals, Counter::KeepAliveCloses)),
      single("halvetra_dnssd_registered",
             "1 while the DNS-SD registration holds on the network, else 0.", Type::Gauge,
             dnssdRegistered ? 1 : 0),
      single("halvetra_dnssd_renames_total",
             "Times the DNS-SD instance name was taken and the next one tried.", Type::Counter,
             value(totals, Counter::DnssdRenames)),
      single("process_resident_memory_bytes", "Resident memory size in bytes.", Type::Gauge,
             process.residentMemoryBytes),
      single("process_open_fds", "Number of open file descriptors.", Type::Gauge, process.openFds),
      single("process_max_fds", "Maximum number of open file descriptors.", Type::Gauge,
             process.maxFds),
      single("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
             Type::Counter, process.cpuSeconds),
      single("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
             Type::Gauge, process.startTimeSeconds),
  };
}

// The address goes in as it is: prometheusText escapes label values, and escaping here as well
// would do it twice.
std::vector<MetricFamily> listenMetricFamilies(const std::string& address) {
  return {{"halvetra_listen_info",
           "Always 1; the address the relay listens on is its label.",
           Type::Gauge,
           {{{{"address", address}}, 1}}}};
}

// Expects the running total since the start, not the lines dropped since the last call, as a
// counter must not fall between scrapes.
std::vector<MetricFamily> logMetricFamilies(std::uint64_t droppedLines) {
  return {single("halvetra_log_lines_dropped_total",
                 "Log and trace lines dropped because standard output did not take them.",
                 Type::Counter, static_cast<double>(droppedLines))};
}

// Holds the 401 sample alone, under the same label key as the samples it joins.
std::vector<MetricFamily> tokenMetricFamilies(const CounterTotals& totals) {
  return {labelled(kHandshakesName, kHandshakesHelp, "result", totals,
                   {{"401", Counter::HandshakesUnauthorized}})};
}

std::vector<MetricFamily> tlsMetricFamilies(double certificateExpiresAt) {
  return {single("halvetra_tls_certificate_expiry_timestamp_seconds",
                 "When the TLS certificate in use expires, in seconds since the Unix epoch.",
                 Type::Gauge, certificateExpiresAt)};
}

// Counts the rooms as they are now, so unlike a histogram that gathers events, its buckets can
// fall from one call to the next. Sizes 1, 3, 3 and 12 give 1 for le 1 and 2, 3 for le 3, 5 and
// 10, and 4 from le 20 on, with _sum 19 and _count 4. With no rooms every sample is 0.
std::vector<MetricFamily> roomMetricFamilies(const std::vector<std::size_t>& roomSizes) {
  static constexpr std::size_t kBounds[] = {1, 2, 3, 5, 10, 20, 50, 100, 200, 500, 1000};
  MetricFamily peers{
      "halvetra_room_peers", "Rooms by the number of peers in them.", Type::Histogram, {}};
  double sum = 0;
  for (std::size_t size : roomSizes) sum += static_cast<double>(size);
  // Buckets are cumulative: a room counts in each bucket whose bound it does not pass, not just in
  // the nearest. Each bound walks all the rooms again, so the sizes need no sorting.
  auto roomsUpTo = [&](std::size_t bound) {
    return static_cast<double>(std::count_if(roomSizes.begin(), roomSizes.end(),
                                             [&](std::size_t size) { return size <= bound; }));
  };
  for (std::size_t bound : kBounds) {
    peers.samples.push_back({{{"le", std::to_string(bound)}}, roomsUpTo(bound), "_bucket"});
  }
  auto rooms = static_cast<double>(roomSizes.size());
  // Rooms of more than 1000 peers show in this bucket alone. It must equal _count, so both take
  // the same number.
  peers.samples.push_back({{{"le", "+Inf"}}, rooms, "_bucket"});
  peers.samples.push_back({{}, sum, "_sum"});
  peers.samples.push_back({{}, rooms, "_count"});
  // The gauge counts entries without looking at them, so a size of 0 passed in would count as a
  // room with a peer.
  return {single("halvetra_rooms", "Rooms with at least one peer.", Type::Gauge, rooms),
          std::move(peers)};
}

// These samples use the label key of the outcomes in relayMetricFamilies, so that the joined
// family can be summed over one label.
std::vector<MetricFamily> peerIdMetricFamilies(const CounterTotals& totals) {
  return {labelled(kMessagesReceived, kMessagesReceivedHelp, "outcome", totals,
                   {{"to_unknown", Counter::MessagesToUnknown},
                    {"to_not_string", Counter::MessagesToNotString},
                    {"has_from", Counter::MessagesHasFrom},
                    {"reserved_type", Counter::MessagesReservedType}})};
}

// The message counts are given whether or not the backplane is connected, so their series do not
// break off while it is down.
std::vector<MetricFamily> backplaneMetricFamilies(const CounterTotals& totals, bool connected) {
  return {
      single("halvetra_backplane_connected",
             "1 while both connections of the Redis backplane are up, else 0.", Type::Gauge,
             connected ? 1 : 0),
      labelled("halvetra_backplane_messages_total",
               "Messages through the Redis backplane, by what became of them.", "outcome", totals,
               {{"published", Counter::BackplanePublished},
                {"received", Counter::BackplaneReceived},
                {"dropped", Counter::BackplaneDropped},
                {"rejected", Counter::BackplaneRejected}})};
}

// A family apart from halvetra_peers, which is worked out from the join and leave counters
// instead.
std::vector<MetricFamily> remotePeerMetricFamilies(std::size_t remotePeers) {
  return {single("halvetra_remote_peers", "Peers this relay knows of on the other relays.",
                 Type::Gauge, static_cast<double>(remotePeers))};
}

}  // namespace halvetra
