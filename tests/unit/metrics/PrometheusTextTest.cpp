/*
 * Pins the text that metric families turn into, as a Prometheus scraper reads it. Families are
 * built in place and given to prometheusText, whose output is compared whole or, for number
 * formats, by its last line. appendFamilies is checked through the same text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "metrics/PrometheusText.h"

namespace halvetra {
namespace {

using Type = MetricFamily::Type;

TEST(PrometheusText, WritesHelpTypeAndSamplesInOrder) {
  // An empty label list leaves out the braces, labels keep the order given, and a sample of 0 is
  // still written.
  std::vector<MetricFamily> families = {
      {"demo_peers", "Peers now.", Type::Gauge, {{{}, 3}}},
      {"demo_answers_total",
       "Answers.",
       Type::Counter,
       {{{{"result", "ok"}}, 7}, {{{"result", "400"}, {"path", "/"}}, 0}}},
  };
  EXPECT_EQ(prometheusText(families),
            "# HELP demo_peers Peers now.\n"
            "# TYPE demo_peers gauge\n"
            "demo_peers 3\n"
            "# HELP demo_answers_total Answers.\n"
            "# TYPE demo_answers_total counter\n"
            "demo_answers_total{result=\"ok\"} 7\n"
            "demo_answers_total{result=\"400\",path=\"/\"} 0\n");
}

TEST(PrometheusText, AFamilyAppendedUnderAKnownNameAddsItsSamplesToThatOne) {
  std::vector<MetricFamily> families = {
      {"demo_answers_total", "Answers.", Type::Counter, {{{{"result", "ok"}}, 7}}},
      {"demo_peers", "Peers now.", Type::Gauge, {{{}, 3}}},
  };
  // The known name keeps its first help and type, so "Other help." disappears, and its sample
  // joins the family's own. A second block would repeat the TYPE line, which the format allows
  // once per name. The new name goes to the end.
  appendFamilies(families, {{"demo_answers_total", "Other help.", Type::Counter,
                             {{{{"result", "401"}}, 2}}},
                            {"demo_rooms", "Rooms now.", Type::Gauge, {{{}, 1}}}});
  EXPECT_EQ(prometheusText(families),
            "# HELP demo_answers_total Answers.\n"
            "# TYPE demo_answers_total counter\n"
            "demo_answers_total{result=\"ok\"} 7\n"
            "demo_answers_total{result=\"401\"} 2\n"
            "# HELP demo_peers Peers now.\n"
            "# TYPE demo_peers gauge\n"
            "demo_peers 3\n"
            "# HELP demo_rooms Rooms now.\n"
            "# TYPE demo_rooms gauge\n"
            "demo_rooms 1\n");
}

TEST(PrometheusText, EscapesHelpAndLabelValues) {
  // Help escapes backslash and line feed only; a label value also the quote.
  std::vector<MetricFamily> families = {
      {"demo", "a \\ b\nc \"d\"", Type::Gauge, {{{{"v", "x\\y\n\"z\""}}, 1}}}};
  EXPECT_EQ(prometheusText(families),
            "# HELP demo a \\\\ b\\nc \"d\"\n"
            "# TYPE demo gauge\n"
            "demo{v=\"x\\\\y\\n\\\"z\\\"\"} 1\n");
}

TEST(PrometheusText, WritesValuesAsGoReadsThem) {
  struct Case {
    double value;
    const char* text;
  };
  // 0.1 must come out in its short form, not as 0.10000000000000001. Comparing text also lets NaN
  // be checked, which never equals itself as a number.
  const Case cases[] = {
      {0, "0"},
      {1e6, "1000000"},                          // not 1e+06
      {9007199254740992.0, "9007199254740992"},  // 2^53, the last exact whole number
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2, "-2"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = prometheusText({{"v", "h", Type::Gauge, {{{}, c.value}}}});
    // Cuts out the last line: the search starts at size - 2 to pass over the final line feed. For
    // "v 0" the text has 30 characters, the line feed before it is at 25, and the cut starts at
    // 26.
    EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1),
              std::string("v ") + c.text + "\n");
  }
}

}  // namespace
}  // namespace halvetra
