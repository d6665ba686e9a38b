/*
 * Writes an address as text and merges an override into the configured address, field by field
 * when both are TCP.
 */
#include "net/ListenerConfig.h"

namespace halvetra {

std::string hostPortText(const std::string& host, std::uint16_t port) {
  bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

ListenAddress effectiveAddress(const ListenAddress& configured,
                               const std::optional<ListenAddress>& override) {
  if (!override) return configured;
  const auto* wanted = std::get_if<HostAndPort>(&*override);
  if (!wanted) return *override;
  HostAndPort base;
  // With a Unix path configured, base stays empty: an override of just port 9000 returns no host,
  // and openTcp fills in kFallbackHost.
  if (const auto* fallback = std::get_if<HostAndPort>(&configured)) base = *fallback;
  return HostAndPort{wanted->host ? wanted->host : base.host,
                     wanted->port ? wanted->port : base.port};
}

}  // namespace halvetra
