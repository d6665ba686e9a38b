#pragma once

#include <string>
#include <utility>
#include <vector>

namespace halvetra {

// One metric as the Prometheus text format (version 0.0.4) carries it: a name
// with its unit in it, a help line, a type, and one sample per label set. A
// histogram's samples carry the suffix of their series: _bucket (with an le
// label), _sum and _count.
struct MetricFamily {
  enum class Type { Counter, Gauge, Histogram };
  struct Sample {
    std::vector<std::pair<std::string, std::string>> labels;  // name, value
    double value;
    std::string suffix = {};
  };

  std::string name;
  std::string help;
  Type type;
  std::vector<Sample> samples;
};

// Moves more's families to the end of families; one named as a family
// already there adds its samples to that family's, after them.
void appendFamilies(std::vector<MetricFamily>& families, std::vector<MetricFamily> more);

// The families in the text format, each with its # HELP and # TYPE lines.
// Help and label values are escaped as the format asks; names are taken as
// they are, so they must already be valid.
std::string prometheusText(const std::vector<MetricFamily>& families);

// The content type a scraper expects for that text.
inline constexpr const char* kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace halvetra
