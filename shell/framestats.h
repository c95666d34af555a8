// The run's frame times in bounded memory, and the figures that judge its smoothness:
// percentiles over frames and the lows of the slowest frames.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "kit/logbuckets.h"

namespace lumvex {

// Frame times in whole microseconds: exact below 4096 µs, then 2048 buckets to an octave,
// so that a bucket's middle is within 0.025% of every time in it. About 460 kB, whatever
// the number of frames.
class FrameTimeHistogram {
 public:
  void Add(int64_t micro);
  uint64_t Count() const { return fCount; }
  int64_t Max() const { return fMax; }
  // The time at rank `rank` (1 = the shortest) in ascending order; 0 without frames.
  int64_t AtRank(uint64_t rank) const;
  // The mean of the `count` longest times; 0 without frames.
  double MeanOfLongest(uint64_t count) const;

 private:
  // From 2^37 µs (38 hours) on, all share the last.
  using Buckets = kit::LogBuckets<11, 26>;
  static constexpr size_t kBuckets = Buckets::kCount;

  static double Middle(size_t bucket);

  std::array<uint64_t, kBuckets> fBuckets{};
  uint64_t fCount = 0;
  int64_t fMax = 0;
};

// The figures of n frame times. The p-th percentile is the time at rank ceil(p n / 100)
// in ascending order, counting from 1; p1_fps is 1000 over the 99th percentile in ms and
// p0_1_fps over the 99.9th; low_1_fps is 1000 over the mean of the ceil(n / 100) longest
// times, low_0_1_fps of the ceil(n / 1000) longest.
struct FrameTimeFigures {
  uint64_t frames = 0;
  double medianMs = 0, p90Ms = 0, p99Ms = 0, p99_9Ms = 0, maxMs = 0;
  double p1Fps = 0, p0_1Fps = 0, low1Fps = 0, low0_1Fps = 0;
};

// Nothing without frames.
std::optional<FrameTimeFigures> Figures(const FrameTimeHistogram& times);

// The rank of the p-th percentile of n, p given in tenths (990 for the 99th): ceil(p n /
// 1000), at least 1.
uint64_t PercentileRank(uint64_t n, uint64_t tenths);

}  // namespace lumvex
