#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvetra {

struct ServiceDescription {
  std::string name;    // the instance name, taken whole
  std::string type;    // e.g. "_quillodyne._tcp." (a final dot is allowed)
  std::string domain;  // "" for the default domains
  std::uint16_t port;
};

// Whether DNS-SD can carry name as an instance name: 1 to 63 bytes of valid UTF-8.
bool isAdvertisableName(std::string_view name);

// Registers the service with the local DNS-SD daemon for the rest of the
// process's life, on a thread of its own so it holds while the main thread
// waits. Returns at once, before it has talked to anyone, and never reports
// anything: with no system bus or no daemon the relay runs unannounced. A bus
// or daemon that starts later, or comes back after a restart, still gets the
// registration: a client that was running is replaced at once when it fails,
// and while no new one can be made (no bus) the next attempt waits
// kFirstClientRetryDelay, doubling up to kMaxClientRetryDelay. A name taken on
// the network is renamed by the daemon's rules. Never withdrawn: the daemon
// drops it when the process exits. Call once.
void advertiseService(const ServiceDescription& service);

// Stops the thread advertiseService started, waiting for what it is doing
// (at most one exchange with the bus), so that nothing runs there while the
// process exits. The registration holds until the process exits. Call last.
void stopAdvertising();

inline constexpr std::chrono::milliseconds kFirstClientRetryDelay{1'000};
inline constexpr std::chrono::milliseconds kMaxClientRetryDelay{30'000};

}  // namespace halvetra
