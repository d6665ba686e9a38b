#pragma once

#include <string_view>

namespace halvetra {

// The status page the metrics listener serves at /: one HTML file with its
// script and style inline, built into the binary from StatusPage.html.
extern const std::string_view kStatusPage;

}  // namespace halvetra
