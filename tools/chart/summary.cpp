/*
 * Reduces a run's sorted frame times to its figures and sets them out as text. Ranks, longest
 * times and stutters are all found by position, so the input must be ascending; nothing here sorts
 * or checks it. SummaryText takes both its heading line and its values from kFigures, which keeps
 * the columns in step.
 */
#include "summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace lumvex::chart {
namespace {

// A time of 0 gives a rate of 0 rather than infinity.
double Rate(double ms) { return ms > 0 ? 1000 / ms : 0; }

// The mean of the `count` largest of sorted values.
double MeanOfLongest(const std::vector<double>& sorted, size_t count) {
  count = std::min(count, sorted.size());
  if (count == 0) return 0;
  return std::accumulate(sorted.end() - static_cast<std::ptrdiff_t>(count), sorted.end(), 0.0) /
         static_cast<double>(count);
}

std::string Number(double value, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

double AtQuantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const double n = static_cast<double>(sorted.size());
  // The clamp makes q = 0 the first value and keeps rounding from passing the last. For 150 values
  // and q = 0.99, 148.5 becomes rank 149.
  const auto rank = static_cast<size_t>(std::clamp(std::ceil(q * n), 1.0, n));
  return sorted[rank - 1];
}

Summary Summarise(const std::vector<double>& sorted) {
  Summary s;
  const size_t n = sorted.size();
  if (n == 0) return s;
  // The ranks of the 50th, 99th and 99.9th percentiles, in whole numbers as the results
  // file counts them: ceil(p n / 1000) with p in tenths.
  const auto at = [&](size_t tenths) { return sorted[std::max<size_t>((tenths * n + 999) / 1000, 1) - 1]; };
  s.frames = static_cast<double>(n);
  const double total = std::accumulate(sorted.begin(), sorted.end(), 0.0);
  s.fps = total > 0 ? 1000 * s.frames / total : 0;
  // An even count takes the lower middle value, not a mean: for 4 frames (2000 + 999) / 1000 is
  // rank 2.
  s.medianMs = at(500);
  s.maxMs = sorted.back();
  s.p1Fps = Rate(at(990));
  s.p0_1Fps = Rate(at(999));
  // Rounded up, so at least one frame counts: 250 frames give the 3 longest here and 1 below.
  s.low1Fps = Rate(MeanOfLongest(sorted, (n + 99) / 100));
  s.low0_1Fps = Rate(MeanOfLongest(sorted, (n + 999) / 1000));
  // Strictly over: with a median of 10 ms, a frame of 20 ms is no stutter.
  const auto first = std::upper_bound(sorted.begin(), sorted.end(), kStutterFactor * s.medianMs);
  s.stutters = static_cast<double>(sorted.end() - first);
  return s;
}

std::string FiguresDefined() {
  return "avg fps: frames over their total time. P1, P0.1 (p1_fps, p0_1_fps): 1000 / the 99th, "
         "99.9th percentile frame time in ms. 1% low, 0.1% low (low_1_fps, low_0_1_fps): "
         "1000 / the mean of the 1%, 0.1% longest frame times. Stutters: frames over " +
         Number(kStutterFactor, 0) + " times the run's median frame time.";
}

std::string SummaryText(const std::vector<std::string>& labels,
                        const std::vector<Summary>& summaries) {
  constexpr int kWidth = 12;
  std::string text;
  for (const Figure& f : kFigures) {
    std::string key = f.key;
    // Capping the length at 11 leaves at least one space and keeps the unsigned subtraction from
    // wrapping.
    text += std::string(static_cast<size_t>(kWidth) - std::min<size_t>(key.size(), kWidth - 1), ' ') + key;
  }
  text += "  run\n";
  // `labels` needs an entry for each summary, in the same order.
  for (size_t r = 0; r < summaries.size(); ++r) {
    for (const Figure& f : kFigures) {
      const bool none = summaries[r].frames == 0 && f.value != &Summary::frames;
      const std::string value =
          none ? "-" : Number(summaries[r].*f.value, f.decimals == 0 ? 0 : 3);
      text += std::string(static_cast<size_t>(kWidth) - std::min<size_t>(value.size(), kWidth - 1), ' ') + value;
    }
    text += "  " + labels[r] + "\n";
  }
  return text;
}

}  // namespace lumvex::chart
