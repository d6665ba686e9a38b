#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "text/Expected.h"

namespace halvetra {

// A HOST:PORT text taken apart; the host's brackets, if any, are taken off.
struct HostPort {
  std::optional<std::string_view> host;  // nothing only where the rule lets it be left out
  bool bracketed = false;                // the host came in [ ]: an IPv6 address
  std::optional<std::uint16_t> port;     // nothing where the rule lets it be left out

  bool operator==(const HostPort&) const = default;
};

// What is wrong with a HOST:PORT text, in the order the parser looks: where
// the port starts, then the host, then the port.
enum class HostPortProblem {
  NoPort,            // no colon, and the rule wants a port
  UnclosedBracket,   // "[" without its "]"
  AfterBracket,      // "]" followed by something else than ":"
  UnbracketedColon,  // a colon in the host: an IPv6 address outside brackets
  BadIpv6Host,       // the rule's host check refuses what is in the brackets
  BadHostName,       // the rule's host check refuses the host
  NoHost,            // an empty host, and the rule wants one
  BadPort,           // not a port as the rule reads one (or more than one, loose)
};

// How one setting writes HOST:PORT. Every caller's rule is its own, so each
// setting keeps taking exactly the values it always took.
struct HostPortRule {
  // A text that starts with "[" is "[HOST]" or "[HOST]:PORT". Without it the
  // host is taken off only when it is "[...]" as a whole.
  bool leadingBracket = true;
  // The port follows the last colon rather than the first, so that a colon
  // left in the host shows an IPv6 address without brackets.
  bool lastColon = false;
  // The command line's way: the text is split at every colon and the empty
  // pieces are dropped; the first is the host and the second the port, and a
  // lone piece that is a number (a sign allowed) is both. A leading "[HOST]"
  // is the host only when the end or a colon follows it.
  bool loose = false;
  bool hostRequired = true;
  bool portRequired = false;
  // A "+" or "-" may lead the port ("-0" is 0).
  bool signedPort = false;
  std::uint16_t minPort = 0;
  // Whether host (without its brackets) may be one; none takes any.
  bool (*validHost)(std::string_view host, bool bracketed) = nullptr;
};

Expected<HostPort, HostPortProblem> parseHostPort(std::string_view text, const HostPortRule& rule);

}  // namespace halvetra
