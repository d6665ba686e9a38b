/*
 * Keeps the address a listener binds as optional host and port parts, so that an override or a
 * setter can change one part alone, and fills in the fallbacks only in addressText.
 */
#include "http/ListenerConfig.h"

namespace halvetra {

ListenAddress effectiveAddress(const ListenAddress& configured,
                               const std::optional<ListenAddress>& override) {
  if (!override) return configured;
  const auto* wanted = std::get_if<HostAndPort>(&*override);
  if (!wanted) return *override;
  HostAndPort base;
  if (const auto* fallback = std::get_if<HostAndPort>(&configured)) base = *fallback;
  // Each part is chosen alone: port 9000 over a configured localhost:8080 gives localhost:9000.
  // Over a configured Unix socket path, base is empty and a part not wanted stays unset.
  return HostAndPort{wanted->host ? wanted->host : base.host,
                     wanted->port ? wanted->port : base.port};
}

std::string addressText(const ListenAddress& address) {
  if (const auto* socketPath = std::get_if<UnixSocketPath>(&address))
    return "http+unix: " + socketPath->path;
  const auto& tcp = std::get<HostAndPort>(address);
  return "http://" + tcp.host.value_or(std::string(kFallbackHost)) + ":" +
         std::to_string(tcp.port.value_or(kFallbackPort));
}

void setPort(ListenAddress& address, std::int64_t port) {
  if (auto* tcp = std::get_if<HostAndPort>(&address)) {
    tcp->port = port;
  } else {
    address = HostAndPort{std::nullopt, port};
  }
}

void setHost(ListenAddress& address, std::string host) {
  if (auto* tcp = std::get_if<HostAndPort>(&address)) {
    tcp->host = std::move(host);
  } else {
    address = HostAndPort{std::move(host), std::nullopt};
  }
}

}  // namespace halvetra
