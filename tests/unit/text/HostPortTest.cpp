#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "text/HostPort.h"

namespace halvetra {
namespace {

bool noUnderscore(std::string_view host, bool) { return host.find('_') == std::string_view::npos; }

constexpr HostPortRule kStrict{};
constexpr HostPortRule kLastColon{.lastColon = true, .minPort = 1, .validHost = noUnderscore};
constexpr HostPortRule kWholeBrackets{
    .leadingBracket = false, .lastColon = true, .portRequired = true};
constexpr HostPortRule kLoose{.loose = true, .hostRequired = false, .signedPort = true};

using P = HostPortProblem;
HostPort hp(std::optional<std::string_view> host, std::optional<std::uint16_t> port,
            bool bracketed = false) {
  return {host, bracketed, port};
}

TEST(HostPort, ParsesEachRulesForm) {
  struct Case {
    const char* rule;
    const HostPortRule& parse;
    std::string_view text;
    std::variant<HostPort, HostPortProblem> expected;
  };
  const Case cases[] = {
      // A leading bracket holds the host; only ":PORT" may follow it.
      {"strict", kStrict, "h", hp("h", {})},
      {"strict", kStrict, "h:80", hp("h", 80)},
      {"strict", kStrict, "[::1]", hp("::1", {}, true)},
      {"strict", kStrict, "[::1]:0", hp("::1", 0, true)},
      {"strict", kStrict, "[::1]:65535", hp("::1", 65535, true)},
      {"strict", kStrict, "[::1", P::UnclosedBracket},
      {"strict", kStrict, "[::1]x:80", P::AfterBracket},
      {"strict", kStrict, "[::1]]", P::AfterBracket},
      {"strict", kStrict, "[::1]:80:90", P::BadPort},
      {"strict", kStrict, "h:1:2", P::BadPort},  // the port starts at the first colon
      {"strict", kStrict, ":80", P::NoHost},
      {"strict", kStrict, "[]", P::NoHost},
      {"strict", kStrict, "", P::NoHost},
      {"strict", kStrict, "h:", P::BadPort},
      {"strict", kStrict, "h:65536", P::BadPort},
      {"strict", kStrict, "h:+80", P::BadPort},
      {"strict", kStrict, "h:-0", P::BadPort},
      // From the last colon on, a colon left in the host is an IPv6 address
      // without brackets; the host check comes before an empty host and the port.
      {"last colon", kLastColon, "a:b:c", P::UnbracketedColon},
      {"last colon", kLastColon, "::1", P::UnbracketedColon},
      {"last colon", kLastColon, "[::1]:80:90", P::BadPort},
      {"last colon", kLastColon, "h_1:x", P::BadHostName},
      {"last colon", kLastColon, "[_]:x", P::BadIpv6Host},
      {"last colon", kLastColon, "h:0", P::BadPort},
      {"last colon", kLastColon, "h:1", hp("h", 1)},
      // Brackets come off only a host that is "[...]" as a whole.
      {"whole brackets", kWholeBrackets, "h", P::NoPort},
      {"whole brackets", kWholeBrackets, "[::1]", P::UnbracketedColon},
      {"whole brackets", kWholeBrackets, "[::1]:1", hp("::1", 1, true)},
      {"whole brackets", kWholeBrackets, "[a]]:1", hp("a]", 1, true)},
      {"whole brackets", kWholeBrackets, "[a:1", hp("[a", 1)},
      {"whole brackets", kWholeBrackets, "[]:1", P::NoHost},
      // Loose: empty pieces dropped, a lone number is host and port, and a
      // bracket counts only when the end or a colon follows it.
      {"loose", kLoose, "", hp({}, {})},
      {"loose", kLoose, ":::", hp({}, {})},
      {"loose", kLoose, "h", hp("h", {})},
      {"loose", kLoose, "h:", hp("h", {})},
      {"loose", kLoose, ":8080", hp("8080", 8080)},
      {"loose", kLoose, "+8080", hp("+8080", 8080)},
      {"loose", kLoose, "70000", P::BadPort},
      {"loose", kLoose, ":h::-0:", hp("h", 0)},
      {"loose", kLoose, "h:1:2", P::BadPort},
      {"loose", kLoose, "[]", hp("", {}, true)},
      {"loose", kLoose, "[::1]::80", hp("::1", 80, true)},
      {"loose", kLoose, "[::1]:80:90", P::BadPort},
      {"loose", kLoose, "[::1", hp("[", 1)},
      {"loose", kLoose, "[a]]", hp("[a]]", {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + ": " + std::string(c.text));
    auto parsed = parseHostPort(c.text, c.parse);
    if (const auto* expected = std::get_if<HostPort>(&c.expected)) {
      ASSERT_TRUE(parsed.ok()) << static_cast<int>(parsed.error());
      EXPECT_EQ(*parsed, *expected);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error(), std::get<HostPortProblem>(c.expected));
    }
  }
}

}  // namespace
}  // namespace halvetra
