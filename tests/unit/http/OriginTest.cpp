/*
 * Checks that origins are brought to one canonical spelling and that an allowlist built from them
 * admits requests by it. Listed entries and the request's value are compared in that form, so case
 * and a written default port make no difference. A text that is no origin is refused with its
 * reason, and one bad entry fails the whole list.
 */
#include <gtest/gtest.h>

#include "http/Origin.h"

namespace halvetra {
namespace {

TEST(Origin, WritesEqualOriginsAlike) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  // Scheme and host become lower case, a default port goes, and IPv6 addresses are shortened. The
  // port is read as a number, so 0080 counts as 80. A dot at the end of the host is kept, which
  // makes "a.example." a different origin from "a.example".
  const Case cases[] = {
      {"http://a.example", "http://a.example"},
      {"HTTP://A.Example", "http://a.example"},
      {"http://a.example:80", "http://a.example"},
      {"https://a.example:443", "https://a.example"},
      {"ws://a.example:80", "ws://a.example"},
      {"wss://a.example:443", "wss://a.example"},
      {"http://a.example:0080", "http://a.example"},
      // A default port belongs to its scheme only.
      {"http://a.example:443", "http://a.example:443"},
      {"https://a.example:80", "https://a.example:80"},
      {"app://a.example:80", "app://a.example:80"},
      {"chrome-extension://abcdef", "chrome-extension://abcdef"},
      {"http://192.168.1.20:8000", "http://192.168.1.20:8000"},
      {"http://[::1]", "http://[::1]"},
      {"http://[0:0:0:0:0:0:0:1]:80", "http://[::1]"},
      {"http://[FE80::A]:8080", "http://[fe80::a]:8080"},
      {"http://a.example.", "http://a.example."},
      {"http://xn--bcher-kva.example", "http://xn--bcher-kva.example"},
      {"http://a.example:65535", "http://a.example:65535"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto origin = canonicalOrigin(c.text);
    // ASSERT leaves the test on a refusal, so value() is not read from a failed result.
    ASSERT_TRUE(origin.ok()) << origin.error().text;
    EXPECT_EQ(origin.value(), c.canonical);
  }
}

TEST(Origin, SaysWhyATextIsNotOne) {
  struct Case {
    const char* text;
    const char* why;
  };
  // A text with several faults gets a single reason, so the order of the checks shows. "*" has no
  // scheme either, yet the wildcard is what gets named. In "a:1:2" the port is taken to be "1:2",
  // so the port is blamed and not the host. "a.example:80" has a colon but no "://", hence no
  // scheme. "Null" is treated like any other word, as only the lower-case spelling is special.
  const Case cases[] = {
      {"a.example", "it has no scheme"},
      {"a.example:80", "it has no scheme"},
      {"://a.example", "it has no scheme"},
      {"1http://a.example", "its scheme is not valid"},
      {"http://a.example/", "it has a path"},
      {"http://a.example/chat", "it has a path"},
      {"http://a.example?x=1", "it has a query"},
      {"http://a.example#top", "it has a fragment"},
      {"http://*.a.example", "wildcards are not allowed"},
      {"*", "wildcards are not allowed"},
      {"http://user@a.example", "it has userinfo"},
      {"http://", "it has no host"},
      {"http://:80", "it has no host"},
      {"http://a.example:", "its port is not a number from 0 to 65535"},
      {"http://a.example:65536", "its port is not a number from 0 to 65535"},
      {"http://a.example:-1", "its port is not a number from 0 to 65535"},
      {"http://a.example:8o", "its port is not a number from 0 to 65535"},
      {"http://a:1:2", "its port is not a number from 0 to 65535"},
      {"http://a%2eexample", "its host is not valid"},
      {"http://bücher.example", "its host is not valid"},
      {"http://a example", "its host is not valid"},
      {"http://[::1", "its host is not a valid IPv6 address"},
      {"http://[::1]x", "its host is not a valid IPv6 address"},
      {"http://[::g]", "its host is not a valid IPv6 address"},
      {"http://[fe80::1%25eth0]", "its host is not a valid IPv6 address"},
      {"Null", "it has no scheme"},
      {"", "it has no scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto origin = canonicalOrigin(c.text);
    ASSERT_FALSE(origin.ok()) << origin.value();
    // The text is quoted as it was given, not in canonical form, so it can be found again in the
    // input.
    EXPECT_EQ(origin.error().text, "\"" + std::string(c.text) +
                                       "\" is not an origin "
                                       "(scheme://host[:port]): " +
                                       c.why);
  }
}

TEST(OriginAllowlist, NamesTheEntryAtFault) {
  struct Case {
    const char* list;
    const char* problem;
  };
  const Case cases[] = {
      {"", "no origin is listed"},
      {"  ", "no origin is listed"},
      {"http://a.example,,http://b.example",
       "an entry is empty (two commas in a row, or one at an end)"},
      {"http://a.example, ", "an entry is empty (two commas in a row, or one at an end)"},
      {",http://a.example", "an entry is empty (two commas in a row, or one at an end)"},
      // Only the blanks around an entry go.
      {"http://a.example , http://b.example/x ",
       "\"http://b.example/x\" is not an origin (scheme://host[:port]): it has a path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto parsed = OriginAllowlist::parse(c.list);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().text, c.problem);
  }
}

TEST(OriginAllowlist, AdmitsListedOriginsInAnySpelling) {
  auto parsed = OriginAllowlist::parse(" HTTP://A.example:80 ,\thttps://b.example:8443,app://c");
  ASSERT_TRUE(parsed.ok());
  const auto& allowlist = parsed.value();
  struct Case {
    const char* value;
    bool admitted;
  };
  const Case cases[] = {
      {"http://a.example", true},
      {"http://a.example:80", true},
      {"http://A.EXAMPLE", true},
      {" http://a.example ", true},  // optional whitespace around a header value
      {"https://b.example:8443", true},
      {"app://c", true},
      {"http://a.example:8080", false},
      {"https://a.example", false},
      {"ws://a.example", false},
      {"https://b.example", false},
      {"http://c.example", false},
      {"http://a.example/", false},
      {"http://a.example http://b.example", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(allowlist.admitsOrigin(c.value), c.admitted);
  }
}

// Browsers send null for pages without an origin of their own, such as sandboxed frames, so
// unrelated pages share it. It is therefore admitted only if the list names it, and only in lower
// case.
TEST(OriginAllowlist, AdmitsNullOnlyWhenListed) {
  auto withNull = OriginAllowlist::parse("null, http://a.example").value();
  EXPECT_TRUE(withNull.admitsOrigin("null"));
  EXPECT_FALSE(withNull.admitsOrigin("NULL"));
  auto withoutNull = OriginAllowlist::parse("http://a.example").value();
  EXPECT_FALSE(withoutNull.admitsOrigin("null"));
}

TEST(OriginAllowlist, AdmitsARequestByItsOneOriginHeader) {
  auto allowlist = OriginAllowlist::parse("http://a.example").value();
  // An unrelated header, there to show that others neither admit nor refuse a request.
  HttpHeader key{"Sec-WebSocket-Key", "k"};
  struct Case {
    const char* name;
    std::vector<HttpHeader> headers;
    bool admitted;
  };
  // A request without the header is admitted, but an empty value is refused like an unlisted one.
  // Two Origin headers are refused even when both are listed, since it would be unclear which one
  // counts. Names are compared whole and without regard to case, so Sec-WebSocket-Origin leaves a
  // request counted as having none.
  const Case cases[] = {
      {"no Origin: not a browser", {key}, true},
      {"listed", {key, {"Origin", "http://a.example"}}, true},
      {"name in any case", {{"ORIGIN", "http://a.example"}}, true},
      {"not listed", {key, {"Origin", "http://b.example"}}, false},
      {"empty", {{"Origin", ""}}, false},
      {"two, both listed", {{"Origin", "http://a.example"}, {"origin", "http://a.example"}}, false},
      {"Sec-WebSocket-Origin is not Origin", {{"Sec-WebSocket-Origin", "http://b.example"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(allowlist.admitsRequest(c.headers), c.admitted);
  }
}

}  // namespace
}  // namespace halvetra
