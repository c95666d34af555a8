// The scales of the picture's panels, and their ticks.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace lumvex::chart {

// A round step for about `count` ticks over `span`: 1, 2 or 5 times a power of ten.
double NiceStep(double span, int count);
// `value` with as many decimals as `step` needs.
std::string Tick(double value, double step);

// A y scale from 0: linear to `linearTop`; where the longest value lies far beyond it, the
// top quarter holds linearTop to `top` on a log scale, so that every value, the longest
// too, is drawn where it lies while the bulk keeps its room.
struct YScale {
  static constexpr double kLinearShare = 0.75;
  double linearTop = 1, top = 1;

  bool Broken() const { return top > linearTop; }
  // Where `v` lies: 0 at the bottom, 1 at the top.
  double Fraction(double v) const;

  // The scale for sets of sorted values: its linear part reaches a round value past the
  // largest set's twice 99th percentile (or its longest), and the whole scale the longest
  // value of all.
  static YScale Of(const std::vector<const std::vector<double>*>& sorted);
};

// The ticks of a y scale, as values and their labels: round ones in the linear part, and
// in the log part the top (the longest value) and the round values that leave room.
std::vector<std::pair<double, std::string>> YTicks(const YScale& scale, double pixels);

}  // namespace lumvex::chart
