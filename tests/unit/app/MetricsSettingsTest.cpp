/*
 * Runs a table of bind strings through parseMetricsBind and expects each either to give the listed
 * host and port, with the brackets of an IPv6 address taken off, or to be refused.
 */
#include <gtest/gtest.h>

#include "app/MetricsSettings.h"

namespace halvetra {
namespace {

TEST(MetricsSettings, ParsesHostAndPort) {
  struct Case {
    const char* value;
    std::optional<HostAndPort> parsed;  // nothing: refused
  };
  const Case cases[] = {
      {"127.0.0.1:9464", HostAndPort{"127.0.0.1", 9464}},
      {"localhost:1", HostAndPort{"localhost", 1}},
      {"[::1]:65535", HostAndPort{"::1", 65535}},
      {"0.0.0.0:0", HostAndPort{"0.0.0.0", 0}},  // the system picks the port
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.1:80x", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {":9464", std::nullopt},
      {"::1:9464", std::nullopt},  // an IPv6 address without brackets
      {"[]:9464", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto parsed = parseMetricsBind("HALVETRA_METRICS_BIND", c.value);
    if (c.parsed) {
      ASSERT_TRUE(parsed.ok());
      EXPECT_EQ(parsed.value(), *c.parsed);
    } else {
      ASSERT_FALSE(parsed.ok());
      // rfind limited to position 0 can match only at the very start, so this is a starts-with
      // test: a refusal must name the setting it is about.
      EXPECT_EQ(parsed.error().printedForm.rfind("HALVETRA_METRICS_BIND: ", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace halvetra
