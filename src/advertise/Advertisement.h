#pragma once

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
// waits. Returns at once and never reports anything: with no daemon the relay
// runs unannounced, and a daemon that starts later still gets the
// registration; a name taken on the network is renamed by the daemon's rules.
// Never withdrawn: the daemon drops it when the process exits. Call once.
void advertiseService(const ServiceDescription& service);

}  // namespace halvetra
