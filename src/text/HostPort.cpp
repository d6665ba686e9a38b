/*
 * Takes HOST:PORT text apart as the caller's rule says. split, or looseSplit for a loose rule,
 * only finds where host and port lie; parseHostPort then takes off brackets, applies the rule's
 * checks and converts the port. The returned host is a view into the input, which must outlive it.
 */
#include "text/HostPort.h"

#include <vector>

#include "text/Decimal.h"

namespace halvetra {

namespace {

// Where the host and the port are in the text, before either is checked.
struct Pieces {
  std::optional<std::string_view> host;  // with its brackets
  bool bracketed = false;
  std::optional<std::string_view> port;
};

Expected<Pieces, HostPortProblem> looseSplit(std::string_view text) {
  Pieces pieces;
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    // Otherwise the bracket is ordinary text for the colon split below: "[a]b" becomes a host
    // without brackets.
    if (close != std::string_view::npos && (close + 1 == text.size() || text[close + 1] == ':')) {
      pieces.host = text.substr(0, close + 1);
      pieces.bracketed = true;
      text.remove_prefix(close + 1);
    }
  }
  std::vector<std::string_view> words;
  while (true) {
    std::size_t colon = text.find(':');
    if (colon != 0 && !text.empty()) words.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  if (!pieces.host && !words.empty()) {
    pieces.host = words.front();
    // A lone number is the port as well as the host (":8080").
    std::string_view number = words.front();
    if (number.starts_with('+') || number.starts_with('-')) number.remove_prefix(1);
    // "a:80" leaves "80" and "a" leaves nothing, while a lone "8080" stays to be read as the port.
    if (words.size() > 1 || !isDecimalDigits(number)) words.erase(words.begin());
  }
  // The host is out of the list by now, so "a:1:2" still holds two ports.
  if (words.size() > 1) return HostPortProblem::BadPort;
  if (!words.empty()) pieces.port = words.front();
  return pieces;
}

Expected<Pieces, HostPortProblem> split(std::string_view text, const HostPortRule& rule) {
  if (rule.loose) return looseSplit(text);
  Pieces pieces;
  if (rule.leadingBracket && text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return HostPortProblem::UnclosedBracket;
    pieces.host = text.substr(0, close + 1);
    pieces.bracketed = true;
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return HostPortProblem::AfterBracket;
      pieces.port = after.substr(1);
    }
    return pieces;
  }
  // For "::1" the last colon gives host ":", which parseHostPort refuses as unbracketed; the first
  // gives an empty host and port ":1".
  std::size_t colon = rule.lastColon ? text.rfind(':') : text.find(':');
  pieces.host = text.substr(0, colon);
  if (colon != std::string_view::npos) pieces.port = text.substr(colon + 1);
  std::string_view host = *pieces.host;
  // The size test comes first because front() needs a character, and ":80" has an empty host.
  pieces.bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  return pieces;
}

}  // namespace

Expected<HostPort, HostPortProblem> parseHostPort(std::string_view text, const HostPortRule& rule) {
  auto found = split(text, rule);
  if (!found.ok()) return found.error();
  const Pieces& pieces = *found;
  if (!pieces.port && rule.portRequired) return HostPortProblem::NoPort;

  HostPort parsed;
  parsed.bracketed = pieces.bracketed;
  if (pieces.host) {
    std::string_view host = *pieces.host;
    if (pieces.bracketed) host = host.substr(1, host.size() - 2);
    if (!pieces.bracketed && host.find(':') != std::string_view::npos) {
      return HostPortProblem::UnbracketedColon;
    }
    if (rule.validHost && !rule.validHost(host, pieces.bracketed)) {
      return pieces.bracketed ? HostPortProblem::BadIpv6Host : HostPortProblem::BadHostName;
    }
    parsed.host = host;
  }
  // This follows validHost, so an empty host which that check refuses is reported as BadHostName,
  // not NoHost.
  if (rule.hostRequired && (!parsed.host || parsed.host->empty())) return HostPortProblem::NoHost;

  if (pieces.port) {
    std::optional<std::int64_t> port = rule.signedPort
                                           ? parseSignedDecimal<std::int64_t>(*pieces.port)
                                           : parseDecimal<std::int64_t>(*pieces.port);
    // The range is tested before narrowing, so 65536 is refused instead of becoming 0. "host:" has
    // a port that is present but empty, which fails here even when the port is optional.
    if (!port || *port < rule.minPort || *port > 65535) return HostPortProblem::BadPort;
    parsed.port = static_cast<std::uint16_t>(*port);
  }
  return parsed;
}

}  // namespace halvetra
