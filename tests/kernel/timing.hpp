#pragma once
// The text of a figure: median and 99th percentile of measured round trips.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace kernel_tier {

// Rounds measured before these, a tenth of them, are left out as warm-up.
inline int warm_up_rounds(int count) { return count / 10 + 1; }

inline std::string timing_summary(std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    char text[96];
    std::snprintf(text, sizeof text, "median %.0f us, p99 %.0f us (%zu exchanges)", micros[micros.size() / 2],
                  micros[micros.size() * 99 / 100], micros.size());
    return text;
}

}  // namespace kernel_tier
