/*
 * Builds the Redis backplane settings from three environment variables, or an error that names the
 * variable at fault. The URL is split by parseUrl, whose reasons leave the URL out; redisSettings
 * quotes it in the message after passing it through redactedRedisUrl. The password comes from the
 * URL or from a file, and giving both is refused, as is a user without either. The file is read
 * after the URL has parsed, so a bad URL is reported first.
 */
#include "app/RedisSettings.h"

#include <charconv>
#include <string>

#include "app/RelayConfig.h"
#include "file/ReadFile.h"
#include "http/HttpMessage.h"
#include "process/EnvironmentVariable.h"
#include "text/ControlCharacters.h"

namespace halvetra {

namespace {

constexpr std::string_view kUrlForm = "redis://[user:password@]host[:port][/db]";
// A password file is a line, not a document: anything larger was named by mistake.
constexpr std::size_t kMaxPasswordFileBytes = 64 * 1024;

// The defaults stand for what the URL leaves out. An absent password stays nullopt so that
// redisSettings can tell whether the file may supply it.
struct UrlParts {
  std::string host;
  std::uint16_t port = RelayConfig::kRedisDefaultPort;
  std::string user;
  std::optional<std::string> password;
  int db = 0;
};

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isHostNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// Takes the whole text or nothing: from_chars stops at the first non-digit, so 6379x fails the end
// check, and 65536 overflows a 16-bit port. The minus sign is refused by hand because from_chars
// accepts it for a signed type such as db's int.
template <typename Number>
bool parseNumber(std::string_view text, Number& number) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  return !text.empty() && text.front() != '-' && ec == std::errc() &&
         end == text.data() + text.size();
}

// The parts of a redis:// URL, or why it is not one. The reason never quotes
// the URL, which may hold a password.
std::variant<UrlParts, std::string> parseUrl(std::string_view url) {
  std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string("no redis:// in front");
  std::string scheme(url.substr(0, schemeEnd));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  if (scheme == "rediss") return std::string("TLS to Redis (rediss://) is not supported");
  if (scheme != "redis") return std::string("only redis:// is supported");

  std::string_view rest = url.substr(schemeEnd + 3);
  std::size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view path = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);

  UrlParts parts;
  // The last @ divides, so an unescaped @ may stand in the password; the first colon before it
  // ends the user name, so the password may hold colons too.
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userInfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::size_t colon = userInfo.find(':');
    auto user = percentDecoded(userInfo.substr(0, colon));
    if (!user) return std::string("a bad %-escape in the user name");
    parts.user = std::move(*user);
    // An empty password, as in user:@host, counts as none given, which leaves room for the
    // password file.
    if (colon != std::string_view::npos && colon + 1 < userInfo.size()) {
      auto password = percentDecoded(userInfo.substr(colon + 1));
      if (!password) return std::string("a bad %-escape in the password");
      parts.password = std::move(*password);
    }
  }

  std::string_view host = authority;
  std::string_view port;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::string("an IPv6 address without its ]");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::string("junk after the IPv6 address");
      hasPort = true;
      port = after.substr(1);
    }
    if (host.find(':') == std::string_view::npos) return std::string("a bad IPv6 address");
    for (char c : host) {
      if (!isHex(c) && c != ':' && c != '.') return std::string("a bad IPv6 address");
    }
  } else {
    std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      // Without brackets a second colon leaves the port separator in doubt, so ::1 is refused here
      // instead of being cut at its first colon.
      if (authority.find(':', colon + 1) != std::string_view::npos) {
        return std::string("an IPv6 address goes in brackets");
      }
      host = authority.substr(0, colon);
      hasPort = true;
      port = authority.substr(colon + 1);
    }
    for (char c : host) {
      if (!isHostNameCharacter(c)) return std::string("a bad host name");
    }
  }
  if (host.empty()) return std::string("no host");
  parts.host = std::string(host);
  if (hasPort && (!parseNumber(port, parts.port) || parts.port == 0)) {
    return std::string("the port must be a number from 1 to 65535");
  }

  // path still begins with its delimiter, so anything but / here is ? or #. Options behind a
  // database, as in /0?x=1, fail the number check below instead.
  if (!path.empty() && path.front() != '/') {
    return std::string("options after ? or # are not supported");
  }
  // A lone / names no database and keeps the default 0.
  if (path.size() > 1 && !parseNumber(path.substr(1), parts.db)) {
    return std::string("the database must be a number after the /");
  }
  return parts;
}

std::variant<std::string, Error> readPasswordFile(const std::string& variable,
                                                  const std::string& path) {
  auto refuse = [&](const std::string& why) {
    return Error::withDescription(variable + ": " + escapeControlCharacters(path) + ": " + why);
  };
  auto read = readRegularFile(path, kMaxPasswordFileBytes);
  if (auto* refusal = std::get_if<FileRefusal>(&read)) {
    if (refusal->kind == FileRefusal::Kind::TooLarge) {
      return refuse("over 64 KiB, which is no password");
    }
    return refuse("cannot read it: " + describe(*refusal));
  }
  std::string& content = std::get<std::string>(read);
  // The line end an editor or `echo` leaves is not part of the password.
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) {
    content.pop_back();
  }
  if (content.empty()) return refuse("holds no password");
  // content refers into read, so it is moved explicitly; a plain return would copy it.
  return std::move(content);
}

}  // namespace

std::string redactedRedisUrl(std::string_view url) {
  std::size_t schemeEnd = url.find("://");
  std::size_t start = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  // The last @ and the first : before it, as parsing takes them; anything
  // between is the password, whatever else it may hold.
  std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  std::size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

std::variant<std::optional<BackplaneSettings>, Error> redisSettings(
    const std::function<std::optional<std::string>(std::string_view)>& getVariable) {
  const std::string urlName(RelayConfig::kRedisUrlVariable);
  const std::string fileName(RelayConfig::kRedisPasswordFileVariable);
  const std::string channelName(RelayConfig::kRedisChannelVariable);
  std::optional<std::string> url = getVariable(urlName);
  std::optional<std::string> file = getVariable(fileName);
  std::optional<std::string> channel = getVariable(channelName);

  if (!url) {
    // The file is looked at before the channel, so with both set the error names the file.
    for (const auto& [name, value] : {std::pair{&fileName, &file}, {&channelName, &channel}}) {
      if (*value) {
        return Error::withDescription(*name + " is set but " + urlName +
                                      " is not: it only goes with a Redis server");
      }
    }
    return std::nullopt;
  }
  if (url->empty()) return Error::withDescription(urlName + " is set but empty");

  auto parsed = parseUrl(*url);
  if (auto* why = std::get_if<std::string>(&parsed)) {
    return Error::withDescription(urlName + ": " + *why + ", in \"" +
                                  escapeControlCharacters(redactedRedisUrl(*url)) +
                                  "\" (expected " + std::string(kUrlForm) + ")");
  }
  UrlParts& parts = std::get<UrlParts>(parsed);

  BackplaneSettings settings;
  settings.host = std::move(parts.host);
  settings.port = parts.port;
  settings.user = std::move(parts.user);
  settings.db = parts.db;
  if (file) {
    if (file->empty()) return Error::withDescription(fileName + " is set but empty");
    if (parts.password) {
      return Error::withDescription(urlName + " has a password and " + fileName +
                                    " names one too: give it once");
    }
    auto password = readPasswordFile(fileName, *file);
    if (auto* error = std::get_if<Error>(&password)) return std::move(*error);
    settings.password = std::get<std::string>(std::move(password));
  } else if (parts.password) {
    settings.password = std::move(*parts.password);
  } else if (!settings.user.empty()) {
    return Error::withDescription(urlName + " names the user \"" +
                                  escapeControlCharacters(settings.user) +
                                  "\" but no password, and " + fileName + " is not set");
  }

  settings.channel = channel ? *channel : std::string(RelayConfig::kRedisDefaultChannel);
  if (settings.channel.empty()) return Error::withDescription(channelName + " is set but empty");
  for (char c : settings.channel) {
    // The cast keeps bytes from 0x80 up, as in UTF-8, from turning negative where char is signed
    // and being taken for control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Error::withDescription(channelName + " has a control character in it");
    }
  }
  return settings;
}

std::variant<std::optional<BackplaneSettings>, Error> redisSettingsFromEnvironment() {
  return redisSettings(environmentVariable);
}

}  // namespace halvetra
