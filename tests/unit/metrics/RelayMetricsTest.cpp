#include <gtest/gtest.h>

#include "metrics/RelayMetrics.h"

namespace halvetra {
namespace {

TEST(RelayMetrics, RoomsAreAGaugeAndAHistogramOfTheirSizes) {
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

  std::string none = prometheusText(roomMetricFamilies({}));
  EXPECT_NE(none.find("halvetra_rooms 0\n"), std::string::npos) << none;
  EXPECT_NE(none.find("halvetra_room_peers_bucket{le=\"+Inf\"} 0\n"), std::string::npos) << none;
}

}  // namespace
}  // namespace halvetra
