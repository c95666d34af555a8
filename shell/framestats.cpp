/*
 * Sorts frame times into buckets and reads percentiles and low frame rates back from the counts.
 * Add() also keeps the exact maximum, which AtRank() and MeanOfLongest() use for the longest time
 * and as a cap on bucket middles. Figures() turns their microseconds into milliseconds, then into
 * rates.
 */
#include "framestats.h"

#include <algorithm>

namespace lumvex {

double FrameTimeHistogram::Middle(size_t bucket) {
  // Times are whole, so a bucket from 4096 of width 2 holds 4096 and 4097, middle 4096.5; width 1
  // stays exact.
  return static_cast<double>(Buckets::Lowest(bucket)) +
         static_cast<double>(Buckets::Width(bucket) - 1) / 2;
}

void FrameTimeHistogram::Add(int64_t micro) {
  // A negative time would become a huge unsigned value in the cast below.
  micro = std::max<int64_t>(micro, 0);
  ++fBuckets[Buckets::Of(static_cast<uint64_t>(micro))];
  ++fCount;
  fMax = std::max(fMax, micro);
}

int64_t FrameTimeHistogram::AtRank(uint64_t rank) const {
  if (fCount == 0) return 0;
  if (rank >= fCount) return fMax;
  uint64_t below = 0;
  for (size_t b = 0; b < kBuckets; ++b) {
    below += fBuckets[b];
    if (below >= rank) return std::min(static_cast<int64_t>(Middle(b) + 0.5), fMax);
  }
  return fMax;
}

double FrameTimeHistogram::MeanOfLongest(uint64_t count) const {
  count = std::min(count, fCount);
  if (count == 0) return 0;
  // The longest is known exactly; the others by their buckets' middles.
  double sum = static_cast<double>(fMax);
  uint64_t left = count - 1;
  bool maxTaken = false;
  for (size_t b = kBuckets; b-- > 0 && left > 0;) {
    uint64_t here = fBuckets[b];
    if (here == 0) continue;
    // The highest filled bucket holds fMax, already in the sum, so one of its count is left out.
    if (!maxTaken) {
      --here;
      maxTaken = true;
    }
    const uint64_t take = std::min(here, left);
    sum += static_cast<double>(take) * std::min(Middle(b), static_cast<double>(fMax));
    left -= take;
  }
  return sum / static_cast<double>(count);
}

// Rounds up in integers: n = 150 at 990 gives 149499 / 1000 = 149.
uint64_t PercentileRank(uint64_t n, uint64_t tenths) {
  return std::max<uint64_t>((tenths * n + 999) / 1000, 1);
}

std::optional<FrameTimeFigures> Figures(const FrameTimeHistogram& times) {
  const uint64_t n = times.Count();
  if (n == 0) return std::nullopt;
  const auto ms = [](double micro) { return micro / 1000; };
  const auto at = [&](uint64_t tenths) {
    return ms(static_cast<double>(times.AtRank(PercentileRank(n, tenths))));
  };
  const auto rate = [](double frameMs) { return frameMs > 0 ? 1000 / frameMs : 0; };
  FrameTimeFigures f;
  f.frames = n;
  f.medianMs = at(500);
  f.p90Ms = at(900);
  f.p99Ms = at(990);
  f.p99_9Ms = at(999);
  f.maxMs = ms(static_cast<double>(times.Max()));
  f.p1Fps = rate(f.p99Ms);
  f.p0_1Fps = rate(f.p99_9Ms);
  f.low1Fps = rate(ms(times.MeanOfLongest((n + 99) / 100)));
  f.low0_1Fps = rate(ms(times.MeanOfLongest((n + 999) / 1000)));
  return f;
}

}  // namespace lumvex
