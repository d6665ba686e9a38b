/*
 * Builds metric families from plain numbers, renders them with prometheusText and searches the
 * text for exact pieces. A piece may span several lines, so a match fixes the order and adjacency
 * of samples as well as their values. Each test fills its own totals, so the tests share no state.
 */
#include <gtest/gtest.h>

#include "metrics/RelayMetrics.h"

namespace halvetra {
namespace {

TEST(RelayMetrics, RoomsAreAGaugeAndAHistogramOfTheirSizes) {
  // Buckets are cumulative: le="2" counts 1, 2 and 2, giving 3, and 7 raises le="10" to 4. 1500 is
  // above the 1000 bound, so it shows only in +Inf, which must equal the count of 5. The sum is 1
  // + 2 + 2 + 7 + 1500 = 1512.
  std::string text = prometheusText(roomMetricFamilies({1, 2, 2, 7, 1500}));
  const char* lines[] = {
      "# TYPE halvetra_rooms gauge\nhalvetra_rooms 5\n",
      "# TYPE halvetra_room_peers histogram\n"
      "halvetra_room_peers_bucket{le=\"1\"} 1\n"
      "halvetra_room_peers_bucket{le=\"2\"} 3\n"
      "halvetra_room_peers_bucket{le=\"3\"} 3\n"
      "halvetra_room_peers_bucket{le=\"5\"} 3\n"
      "halvetra_room_peers_bucket{le=\"10\"} 4\n",
      "halvetra_room_peers_bucket{le=\"1000\"} 4\n"
      "halvetra_room_peers_bucket{le=\"+Inf\"} 5\n"
      "halvetra_room_peers_sum 1512\n"
      "halvetra_room_peers_count 5\n",
  };
  for (const char* expected : lines) EXPECT_NE(text.find(expected), std::string::npos) << text;

  // With no rooms the samples must still be written, as zeros, rather than left out.
  std::string none = prometheusText(roomMetricFamilies({}));
  EXPECT_NE(none.find("halvetra_rooms 0\n"), std::string::npos) << none;
  EXPECT_NE(none.find("halvetra_room_peers_bucket{le=\"+Inf\"} 0\n"), std::string::npos) << none;
}

TEST(RelayMetrics, TokenRefusalsJoinTheHandshakesAfterTheOthers) {
  CounterTotals totals{};
  totals[static_cast<std::size_t>(Counter::HandshakesUpgradeRequired)] = 2;
  totals[static_cast<std::size_t>(Counter::HandshakesUnauthorized)] = 5;
  std::vector<MetricFamily> families = relayMetricFamilies(totals, false, ProcessStats{});
  // The totals already hold 5 unauthorized handshakes, yet the 401 sample must stay out until the
  // token families are appended.
  EXPECT_EQ(prometheusText(families).find("result=\"401\""), std::string::npos);
  appendFamilies(families, tokenMetricFamilies(totals));
  std::string text = prometheusText(families);
  // The next family's HELP line closes the expected piece, so the 401 sample has to be merged into
  // the existing handshakes family, not added at the end of the text.
  EXPECT_NE(text.find("halvetra_handshakes_total{result=\"426\"} 2\n"
                      "halvetra_handshakes_total{result=\"401\"} 5\n"
                      "# HELP halvetra_messages_received_total"),
            std::string::npos)
      << text;
  // The second search starts one character past the first match, so it finds only a repeated TYPE
  // line. The text format allows one per metric name.
  std::size_t first = text.find("# TYPE halvetra_handshakes_total");
  EXPECT_EQ(text.find("# TYPE halvetra_handshakes_total", first + 1), std::string::npos) << text;
}

TEST(RelayMetrics, TheBackplaneIsAGaugeAndItsMessagesByOutcome) {
  CounterTotals totals{};
  // Four different values, so a swap of two outcomes would show.
  totals[static_cast<std::size_t>(Counter::BackplanePublished)] = 7;
  totals[static_cast<std::size_t>(Counter::BackplaneReceived)] = 5;
  totals[static_cast<std::size_t>(Counter::BackplaneDropped)] = 3;
  totals[static_cast<std::size_t>(Counter::BackplaneRejected)] = 2;
  std::string text = prometheusText(backplaneMetricFamilies(totals, true));
  EXPECT_NE(text.find("# TYPE halvetra_backplane_connected gauge\n"
                      "halvetra_backplane_connected 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# TYPE halvetra_backplane_messages_total counter\n"
                      "halvetra_backplane_messages_total{outcome=\"published\"} 7\n"
                      "halvetra_backplane_messages_total{outcome=\"received\"} 5\n"
                      "halvetra_backplane_messages_total{outcome=\"dropped\"} 3\n"
                      "halvetra_backplane_messages_total{outcome=\"rejected\"} 2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(prometheusText(backplaneMetricFamilies(totals, false))
                .find("halvetra_backplane_connected 0\n"),
            std::string::npos);
}

}  // namespace
}  // namespace halvetra
