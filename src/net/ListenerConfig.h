#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace halvetra {

class TlsContext;

// A TCP address; a part left out falls back to the configured one, or to
// 127.0.0.1 and 8080 where nothing is configured.
struct HostAndPort {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;

  bool operator==(const HostAndPort&) const = default;
};

struct UnixSocketPath {
  std::string path;

  bool operator==(const UnixSocketPath&) const = default;
};

using ListenAddress = std::variant<HostAndPort, UnixSocketPath>;

inline constexpr std::string_view kFallbackHost = "127.0.0.1";
inline constexpr std::uint16_t kFallbackPort = 8080;

struct ListenerConfig {
  ListenAddress address = HostAndPort{};
  int backlog = 256;
  bool reuseAddress = true;         // SO_REUSEADDR on the listening socket, so on those it accepts
  bool tcpNoDelay = true;           // small frames and pings leave at once; set the same way
  std::shared_ptr<TlsContext> tls;  // none: plain
};

// "HOST:PORT", an IPv6 address (the only host with a colon) in brackets.
std::string hostPortText(const std::string& host, std::uint16_t port);

// Where a start listens: the override where given, parts of a host-and-port
// override falling back to the configured address, then to 127.0.0.1:8080.
ListenAddress effectiveAddress(const ListenAddress& configured,
                               const std::optional<ListenAddress>& override);

}  // namespace halvetra
