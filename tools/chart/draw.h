// The picture that compares runs: a table of each run's figures, the frame time and the
// time between pictures over each run, and the distribution of its frame times.
#pragma once

#include <string>
#include <vector>

#include "log.h"
#include "summary.h"

namespace lumvex::chart {

// As many runs as the picture tells apart, each by its own colour and dash.
inline constexpr size_t kMostRuns = 12;

// A run as the picture takes it: its frame times sorted, and its figures.
struct Charted {
  const Run* run;
  std::vector<double> sortedMs;
  Summary summary;
};

// The picture's bytes: PNG, or else SVG. At most kMostRuns runs.
std::string Draw(const std::vector<Charted>& runs, bool png);

}  // namespace lumvex::chart
