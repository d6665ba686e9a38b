#include "http/Origin.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "text/Ascii.h"
#include "text/ControlCharacters.h"
#include "text/HostPort.h"

namespace halvetra {

namespace {

// RFC 3986 3.1: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool isScheme(std::string_view text) {
  return !text.empty() && isAsciiAlpha(text[0]) &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return isAsciiAlphanumeric(c) || c == '+' || c == '-' || c == '.';
         });
}

// A DNS name or an IPv4 address, in the unreserved characters of RFC 3986.
bool isHostName(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return isAsciiAlphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

// The address inside the brackets, as inet_ntop writes it (lower case, the
// longest run of zeros cut), so that two spellings of one address compare equal.
std::optional<std::string> canonicalIpv6(std::string_view text) {
  bool plain = std::all_of(text.begin(), text.end(),
                           [](char c) { return isAsciiHexDigit(c) || c == ':' || c == '.'; });
  in6_addr address{};
  if (!plain || ::inet_pton(AF_INET6, std::string(text).c_str(), &address) != 1) {
    return std::nullopt;
  }
  char out[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, &address, out, sizeof out);
  return out;
}

bool isOriginHost(std::string_view host, bool bracketed) {
  return bracketed ? canonicalIpv6(host).has_value() : isHostName(host);
}

// Only the schemes whose URLs have a default port; others keep any port.
std::optional<unsigned> defaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

}  // namespace

Expected<std::string, OriginProblem> canonicalOrigin(std::string_view text) {
  auto problem = [&](std::string_view why) {
    return OriginProblem{"\"" + escapeControlCharacters(text) +
                         "\" is not an origin (scheme://host[:port]): " + std::string(why)};
  };
  // RFC 6454 6.2: how an origin that is not scheme, host and port (a sandboxed
  // page, a file) is sent.
  if (text == "null") return std::string(text);
  if (text.find('*') != std::string_view::npos) return problem("wildcards are not allowed");

  std::size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return problem("it has no scheme");
  std::string scheme = asciiLowered(text.substr(0, schemeEnd));
  if (!isScheme(scheme)) return problem("its scheme is not valid");

  std::string_view authority = text.substr(schemeEnd + 3);
  std::size_t beyond = authority.find_first_of("/?#");
  if (beyond != std::string_view::npos) {
    if (authority[beyond] == '/') return problem("it has a path");
    return problem(authority[beyond] == '?' ? "it has a query" : "it has a fragment");
  }
  if (authority.find('@') != std::string_view::npos) return problem("it has userinfo");

  // The port follows the first colon: one in a port is no port.
  constexpr HostPortRule kRule{.validHost = isOriginHost};
  auto hostPort = parseHostPort(authority, kRule);
  if (!hostPort.ok()) {
    switch (hostPort.error()) {
      case HostPortProblem::NoHost:
        return problem("it has no host");
      case HostPortProblem::BadHostName:
        return problem("its host is not valid");
      case HostPortProblem::BadPort:
        return problem("its port is not a number from 0 to 65535");
      default:  // a bracket not closed, anything but a port after it, or no address in it
        return problem("its host is not a valid IPv6 address");
    }
  }
  std::string out = scheme + "://";
  std::string_view host = *hostPort->host;
  out += hostPort->bracketed ? "[" + *canonicalIpv6(host) + "]" : asciiLowered(host);
  std::optional<unsigned> port = hostPort->port;
  if (port && port != defaultPort(scheme)) out += ":" + std::to_string(*port);
  return out;
}

Expected<OriginAllowlist, OriginProblem> OriginAllowlist::parse(std::string_view list) {
  if (trimBlanks(list).empty()) return OriginProblem{"no origin is listed"};
  OriginAllowlist allowlist;
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view entry = trimBlanks(list.substr(0, comma));
    if (entry.empty()) {
      return OriginProblem{"an entry is empty (two commas in a row, or one at an end)"};
    }
    auto origin = canonicalOrigin(entry);
    if (!origin.ok()) return std::move(origin).error();
    allowlist.origins_.push_back(*std::move(origin));
    if (comma == std::string_view::npos) return allowlist;
    list.remove_prefix(comma + 1);
  }
}

bool OriginAllowlist::admitsOrigin(std::string_view value) const {
  auto origin = canonicalOrigin(trimBlanks(value));
  return origin.ok() && std::find(origins_.begin(), origins_.end(), *origin) != origins_.end();
}

bool OriginAllowlist::admitsRequest(const std::vector<HttpHeader>& headers) const {
  const HttpHeader* origin = nullptr;
  for (const auto& header : headers) {
    if (!equalsIgnoringCase(header.name, "Origin")) continue;
    if (origin) return false;
    origin = &header;
  }
  return !origin || admitsOrigin(origin->value);
}

}  // namespace halvetra
