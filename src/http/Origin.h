#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/HttpMessage.h"
#include "text/Expected.h"

namespace halvetra {

// Why a text is not an origin, or not a list of origins. The text names the
// entry at fault and reads well after the name of where the list came from.
struct OriginProblem {
  std::string text;
};

// The origin text names, serialized as RFC 6454 6.2 does, in the one form
// that equal origins share: scheme and host in lower case, an IPv6 address in
// its shortest form, and no port where it is the scheme's default (80 for http
// and ws, 443 for https and wss). "null" stands for itself. Only
// scheme://host[:port] is an origin: a path (even "/"), a query, a fragment,
// userinfo or a wildcard makes it a problem, and so does a host that is not
// ASCII (a browser sends an internationalized name in its xn-- form).
Expected<std::string, OriginProblem> canonicalOrigin(std::string_view text);

// The origins whose pages may open a WebSocket to us. Immutable once parsed,
// so any thread may ask it.
class OriginAllowlist {
 public:
  // Reads origins separated by commas, each trimmed of blanks. An empty list
  // or entry is a problem, and so is the first entry that is not an origin.
  static Expected<OriginAllowlist, OriginProblem> parse(std::string_view list);

  // Whether the value of an Origin header is a listed origin; "null" is one
  // only when it is listed.
  bool admitsOrigin(std::string_view value) const;

  // Whether a handshake with these headers may switch. One without Origin may:
  // browsers always send it, apps and devices send none. A second Origin header
  // is something no browser sends, and refused.
  bool admitsRequest(const std::vector<HttpHeader>& headers) const;

 private:
  std::vector<std::string> origins_;  // canonical
};

}  // namespace halvetra
