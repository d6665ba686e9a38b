/*
 * Renders metric families in the Prometheus text format: a HELP and a TYPE line for each family,
 * then one line per sample. prometheusText writes families as given and does not look for repeated
 * names, so lists from several sources should be joined with appendFamilies first.
 */
#include "metrics/PrometheusText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <utility>

namespace halvetra {

namespace {

// Help escapes backslash and line feed; a label value also escapes the quote.
void appendEscaped(std::string& out, const std::string& text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// Go's float syntax: NaN, +Inf, -Inf; a whole number up to 2^53 as its digits
// (to_chars alone would write a million as 1e+06), else the shortest form
// that reads back the same.
void appendValue(std::string& out, double value) {
  // NaN and the infinities are handled first because to_chars would spell them "nan" and "inf".
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    char buffer[32];
    constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
    // The range test also guards the cast, which is undefined for a double outside long long. So
    // 1000000 gives "1000000", 0.25 gives "0.25" and 1e300 gives "1e+300". The buffer holds the
    // longest of these forms, so the result's error code needs no check.
    auto result = std::trunc(value) == value && std::fabs(value) <= kExactIntegers
                      ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(value))
                      : std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
  }
}

const char* typeName(MetricFamily::Type type) {
  switch (type) {
    case MetricFamily::Type::Counter:
      return "counter";
    case MetricFamily::Type::Gauge:
      return "gauge";
    case MetricFamily::Type::Histogram:
      return "histogram";
  }
  return "untyped";
}

}  // namespace

void appendFamilies(std::vector<MetricFamily>& families, std::vector<MetricFamily> more) {
  for (MetricFamily& family : more) {
    // The search covers families already added from more, so repeats within more are joined too.
    // The first family of a name keeps its help and type; later ones give only their samples.
    auto same = std::find_if(families.begin(), families.end(),
                             [&](const MetricFamily& known) { return known.name == family.name; });
    if (same == families.end()) {
      families.push_back(std::move(family));
    } else {
      std::move(family.samples.begin(), family.samples.end(), std::back_inserter(same->samples));
    }
  }
}

std::string prometheusText(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const MetricFamily& family : families) {
    out += "# HELP " + family.name + " ";
    appendEscaped(out, family.help, false);
    out += "\n# TYPE " + family.name + ' ' + typeName(family.type) + '\n';
    for (const MetricFamily::Sample& sample : family.samples) {
      out += family.name + sample.suffix;
      if (!sample.labels.empty()) {
        // The opening brace serves as the first separator and a comma as the later ones, giving
        // {a="1",b="2"}; a sample without labels gets no braces.
        char separator = '{';
        for (const auto& [name, value] : sample.labels) {
          out += separator;
          out += name + "=\"";
          appendEscaped(out, value, true);
          out += '"';
          separator = ',';
        }
        out += '}';
      }
      out += ' ';
      appendValue(out, sample.value);
      out += '\n';
    }
  }
  return out;
}

}  // namespace halvetra
