/*
 * Turns up to three environment variables into the settings of the Redis connection, or into an
 * error that names the variable at fault. redisSettings reads all three first, settles the case
 * where no URL is set, and then has parseUrl take the URL apart into a UrlParts. The password
 * comes from the URL or, through readPasswordFile, from a file, and giving both is an error. Parse
 * failures come back as plain reasons without the URL; redisSettings adds the variable's name and
 * the URL as redactedRedisUrl leaves it.
 */
#include "backplane/RedisSettings.h"

#include <algorithm>
#include <string>

#include "file/ReadFile.h"
#include "text/Ascii.h"
#include "text/ControlCharacters.h"
#include "text/Decimal.h"
#include "text/HostPort.h"
#include "text/PercentDecoding.h"

namespace halvetra {

namespace {

constexpr std::string_view kUrlForm = "redis://[user:password@]host[:port][/db]";
// A password file is a line, not a document: anything larger was named by mistake.
constexpr std::size_t kMaxPasswordFileBytes = 64 * 1024;

// What parseUrl found, percent-escapes already decoded. password stays unset both for "user@host"
// and for "user:@host", so an empty password counts as none.
struct UrlParts {
  std::string host;
  std::uint16_t port = kRedisDefaultPort;
  std::string user;
  std::optional<std::string> password;
  int db = 0;
};

// An IPv6 address (hex digits, colons, and dots for a trailing IPv4 part) or
// a host name; which one is tried is for the resolver to say.
bool isRedisHost(std::string_view host, bool bracketed) {
  // The colon is required so that "[cafe]", all hex digits, does not pass as an address, while
  // "::1" does. A zone such as "fe80::1%eth0" fails on its % sign.
  if (bracketed) {
    return host.find(':') != std::string_view::npos &&
           std::all_of(host.begin(), host.end(),
                       [](char c) { return isAsciiHexDigit(c) || c == ':' || c == '.'; });
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return isAsciiAlphanumeric(c) || c == '.' || c == '-' || c == '_';
  });
}

std::string_view hostPortProblemText(HostPortProblem problem) {
  switch (problem) {
    case HostPortProblem::UnclosedBracket:
      return "an IPv6 address without its ]";
    case HostPortProblem::AfterBracket:
      return "junk after the IPv6 address";
    case HostPortProblem::UnbracketedColon:
      return "an IPv6 address goes in brackets";
    case HostPortProblem::BadIpv6Host:
      return "a bad IPv6 address";
    case HostPortProblem::BadHostName:
      return "a bad host name";
    case HostPortProblem::NoHost:
      return "no host";
    default:  // BadPort; this rule wants no port, so NoPort cannot come
      return "the port must be a number from 1 to 65535";
  }
}

// The parts of a redis:// URL, or why it is not one. The reason never quotes
// the URL, which may hold a password.
Expected<UrlParts, std::string> parseUrl(std::string_view url) {
  std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string("no redis:// in front");
  std::string scheme = asciiLowered(url.substr(0, schemeEnd));
  if (scheme == "rediss") return std::string("TLS to Redis (rediss://) is not supported");
  if (scheme != "redis") return std::string("only redis:// is supported");

  std::string_view rest = url.substr(schemeEnd + 3);
  // The authority is cut off before the @ is looked for, so a /, ? or # inside a password has to
  // be percent-escaped; a raw one ends the authority early.
  std::size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  // The test is needed because substr with npos as its start throws std::out_of_range.
  std::string_view path = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);

  UrlParts parts;
  // The last @ divides user info from host, so a raw @ in the password still parses.
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userInfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The first colon ends the user name: a password may hold raw colons, a user name has to write
    // them as %3A. Decoding comes after the split, so decoded characters cannot act as separators.
    std::size_t colon = userInfo.find(':');
    auto user = percentDecoded(userInfo.substr(0, colon));
    if (!user) return std::string("a bad %-escape in the user name");
    parts.user = std::move(*user);
    // With nothing after the colon the password stays unset instead of becoming an empty string,
    // so redisSettings treats it as not given.
    if (colon != std::string_view::npos && colon + 1 < userInfo.size()) {
      auto password = percentDecoded(userInfo.substr(colon + 1));
      if (!password) return std::string("a bad %-escape in the password");
      parts.password = std::move(*password);
    }
  }

  // A second colon outside brackets is an IPv6 address that needs them.
  constexpr HostPortRule kRule{.lastColon = true, .minPort = 1, .validHost = isRedisHost};
  auto hostPort = parseHostPort(authority, kRule);
  if (!hostPort.ok()) return std::string(hostPortProblemText(hostPort.error()));
  parts.host = std::string(*hostPort->host);
  // Without a port in the URL this keeps the default that UrlParts started with, 6379.
  parts.port = hostPort->port.value_or(parts.port);

  // A path that starts with ? or # means options directly after the host. A lone "/" passes both
  // this test and the next one and leaves database 0.
  if (!path.empty() && path.front() != '/') {
    return std::string("options after ? or # are not supported");
  }
  if (path.size() > 1) {
    std::optional<int> db = parseDecimal<int>(path.substr(1));
    if (!db) return std::string("the database must be a number after the /");
    parts.db = *db;
  }
  return parts;
}

// Each refusal starts with the variable's name and the path, with control characters escaped so
// that a strange path cannot garble the message. The content itself is not quoted.
Expected<std::string> readPasswordFile(const std::string& variable, const std::string& path) {
  auto refuse = [&](const std::string& why) {
    return Error::withDescription(variable + ": " + escapeControlCharacters(path) + ": " + why);
  };
  auto read = readRegularFile(path, kMaxPasswordFileBytes);
  if (!read.ok()) {
    if (read.error().kind == FileRefusal::Kind::TooLarge) {
      // The size is written out here, so it has to change together with kMaxPasswordFileBytes.
      return refuse("over 64 KiB, which is no password");
    }
    return refuse("cannot read it: " + describe(read.error()));
  }
  std::string& content = *read;
  // The line end an editor or `echo` leaves is not part of the password.
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) {
    // Takes off line ends at the very end and nothing else: "pw \r\n" becomes "pw ", its space
    // kept, and a line break in the middle stays.
    content.pop_back();
  }
  // Checked after the trimming, so a file holding just a newline is refused as well.
  if (content.empty()) return refuse("holds no password");
  // content is a reference into read, so returning it without the move would copy the string.
  return std::move(content);
}

}  // namespace

std::string redactedRedisUrl(std::string_view url) {
  std::size_t schemeEnd = url.find("://");
  std::size_t start = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  // The last @ and the first : before it, as parsing takes them; anything
  // between is the password, whatever else it may hold.
  std::size_t at = url.rfind('@');
  // Without an @ after the scheme, or without a colon before that @, there is no password part to
  // replace and the text comes back as it was.
  if (at == std::string_view::npos || at < start) return std::string(url);
  std::size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

Expected<std::optional<BackplaneSettings>> redisSettings(
    const std::function<std::optional<std::string>(std::string_view)>& getVariable) {
  const std::string urlName(kRedisUrlVariable);
  const std::string fileName(kRedisPasswordFileVariable);
  const std::string channelName(kRedisChannelVariable);
  std::optional<std::string> url = getVariable(urlName);
  std::optional<std::string> file = getVariable(fileName);
  std::optional<std::string> channel = getVariable(channelName);

  if (!url) {
    // The pairs hold pointers because the elements of an initializer list are const copies; this
    // way no strings are copied. When both variables are set, the password file is the one
    // reported.
    for (const auto& [name, value] : {std::pair{&fileName, &file}, {&channelName, &channel}}) {
      if (*value) {
        return Error::withDescription(*name + " is set but " + urlName +
                                      " is not: it only goes with a Redis server");
      }
    }
    return std::nullopt;
  }
  // Unset and empty differ: unset means no backplane and is a success, while empty is an error.
  if (url->empty()) return Error::withDescription(urlName + " is set but empty");

  auto parsed = parseUrl(*url);
  if (!parsed.ok()) {
    // Redaction comes first and escaping second, so the search for : and @ runs on the text as it
    // was given.
    return Error::withDescription(urlName + ": " + parsed.error() + ", in \"" +
                                  escapeControlCharacters(redactedRedisUrl(*url)) +
                                  "\" (expected " + std::string(kUrlForm) + ")");
  }
  UrlParts& parts = *parsed;

  BackplaneSettings settings;
  settings.host = std::move(parts.host);
  settings.port = parts.port;
  settings.user = std::move(parts.user);
  settings.db = parts.db;
  // Both checks come before the file is read, so a conflict is reported as such even if the file
  // could not be opened.
  if (file) {
    if (file->empty()) return Error::withDescription(fileName + " is set but empty");
    if (parts.password) {
      return Error::withDescription(urlName + " has a password and " + fileName +
                                    " names one too: give it once");
    }
    auto password = readPasswordFile(fileName, *file);
    if (!password.ok()) return std::move(password).error();
    settings.password = *std::move(password);
  } else if (parts.password) {
    settings.password = std::move(*parts.password);
  } else if (!settings.user.empty()) {
    return Error::withDescription(urlName + " names the user \"" +
                                  escapeControlCharacters(settings.user) +
                                  "\" but no password, and " + fileName + " is not set");
  }

  settings.channel = channel ? *channel : std::string(kRedisDefaultChannel);
  // Reached just for a variable that is set to nothing, since the default name is not empty.
  if (settings.channel.empty()) return Error::withDescription(channelName + " is set but empty");
  for (char c : settings.channel) {
    // The cast matters where char is signed: the bytes of "é", 0xC3 0xA9, would be negative there,
    // hence below 0x20, and the name would be refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Error::withDescription(channelName + " has a control character in it");
    }
  }
  return settings;
}

}  // namespace halvetra
