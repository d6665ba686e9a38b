#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace halvetra {

// The relay's fixed values, in one place for the whole process. Only the
// command line and the process environment can change anything at run time;
// these never change. The names of the variables that a lower layer reads
// (TLS, Redis, tokens, systemd's) are beside their readers. The banner and
// the other texts that must stay as they are live in text/KeptTexts.h.
struct RelayConfig {
  // What DNS-SD announces. The advertised port differs from the listen port on purpose.
  static constexpr std::string_view kAdvertisedDomain = "";
  static constexpr std::string_view kAdvertisedServiceType = "_quillodyne._tcp.";
  static constexpr std::uint16_t kAdvertisedPort = 29280;

  static constexpr std::string_view kListenHost = "0.0.0.0";
  static constexpr std::uint16_t kListenPort = 29200;
  // When set, the origins whose pages may connect; read by serve only.
  static constexpr std::string_view kAllowedOriginsVariable = "HALVETRA_ALLOWED_ORIGINS";

  static constexpr std::size_t kMaxFrameSize = 16384;
  // Limits of our own choosing: memory a single peer can make the relay hold.
  static constexpr std::size_t kMaxMessageSize = std::size_t{16} << 20;  // beyond: close 1009
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{16} << 20;  // beyond: close 1008, drop
  static constexpr std::chrono::seconds kKeepAliveInterval{10};

  // How long the exit waits for standard output to take what is still queued.
  static constexpr std::chrono::seconds kExitDrainLimit{1};

  // HOST:PORT of a plain-HTTP listener of its own for /metrics and /healthz;
  // unset, there is none. Read by serve only.
  static constexpr std::string_view kMetricsBindVariable = "HALVETRA_METRICS_BIND";
  // "on": a peer's room=NAME query parameter picks its room; "off", the
  // default, puts every peer in one. Read by serve only.
  static constexpr std::string_view kRoomsVariable = "HALVETRA_ROOMS";
  // "on": each peer gets an id, hears who else is in its room, and may send
  // to one of them; "off", the default, keeps peers anonymous. Read by serve only.
  static constexpr std::string_view kPeerIdsVariable = "HALVETRA_PEER_IDS";
  // How long /healthz gives every event loop to run a posted no-op.
  static constexpr std::chrono::seconds kLoopAnswerLimit{1};
};

}  // namespace halvetra
