#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace halvetra {

// What the relay counts, wherever it happens.
enum class Counter : std::size_t {
  HandshakesSwitched,
  HandshakesBadRequest,       // 400
  HandshakesForbidden,        // 403
  HandshakesUpgradeRequired,  // 426
  MessagesRelayed,
  MessagesNotObject,  // not JSON, a scalar or an array
  MessagesNoType,     // an object without a string "type"
  MessagesBinary,
  MessagesTooBig,      // refused with 1009
  // With peer ids, dropped messages:
  MessagesToUnknown,     // "to" names no member of the room, or the sender
  MessagesToNotString,   // "to" is not a string, or is given twice
  MessagesHasFrom,       // already has a "from"
  MessagesReservedType,  // its "type" is one of the relay's notices
  Deliveries,          // a relayed message handed to one recipient
  DeliveredBytes,      // the payload bytes of those
  SlowReadersDropped,  // closed with 1008
  KeepAliveCloses,     // no pong within an interval
  PeersJoined,
  PeersLeft,
  DnssdRenames,
  BackplanePublished,  // answered by Redis
  BackplaneReceived,   // from another relay, handed on
  BackplaneDropped,    // not published: disconnected, queue full, or the connection went
  BackplaneRejected,   // on the channel but not an envelope this relay takes
};
inline constexpr std::size_t kCounterCount =
    static_cast<std::size_t>(Counter::BackplaneRejected) + 1;

using CounterTotals = std::array<std::uint64_t, kCounterCount>;

// Adds amount to the calling thread's own block of counters. Each block has
// one writer, so this is a plain relaxed load and store, with no bus lock and
// no cache line shared with another loop: counting costs the relay next to
// nothing. Any thread.
void count(Counter counter, std::uint64_t amount = 1);

// Every thread's counts summed, including those of threads that have ended.
// A total may miss what another thread is adding at this moment. Any thread.
CounterTotals counterTotals();

inline std::uint64_t total(const CounterTotals& totals, Counter counter) {
  return totals[static_cast<std::size_t>(counter)];
}

// The blocks made so far. A thread that ends hands its block, counts and all,
// to the next thread that counts, so this stays at the most threads that ever
// counted at once.
std::size_t counterBlocks();

// Whether the DNS-SD registration currently holds on the network. Set by the
// advertising thread, read by any.
void setDnssdRegistered(bool registered);
bool dnssdRegistered();

// Whether the Redis backplane is connected. Set by its thread, read by any.
void setBackplaneConnected(bool connected);
bool backplaneConnected();

}  // namespace halvetra
