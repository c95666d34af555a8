/*
 * Chooses one y scale for several sets of sorted values, places values on it and picks its ticks.
 * YScale::Of settles whether a log part is needed, Fraction follows that choice, and YTicks
 * measures through Fraction so that labels keep their distance.
 */
#include "scale.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "summary.h"

namespace lumvex::chart {
namespace {

double NiceCeil(double v) {
  const double step = NiceStep(v, 5);
  return std::ceil(v / step) * step;
}

// The fewest pixels between two tick labels.
constexpr double kTickRoom = 13;

}  // namespace

// For a span of 36 and 5 ticks, raw is 7.2 and the power 1; 1, 2 and 5 fall short, so the step is
// 10. The floor of 1e-9 keeps the logarithm finite for a span of 0.
double NiceStep(double span, int count) {
  const double raw = std::max(span, 1e-9) / count;
  const double power = std::pow(10, std::floor(std::log10(raw)));
  for (const double m : {1.0, 2.0, 5.0}) {
    if (m * power >= raw * (1 - 1e-12)) return m * power;
  }
  return 10 * power;
}

std::string Tick(double value, double step) {
  char text[48];
  // A step of 0.5 gives one decimal, 0.01 two; the 1e-9 stops rounding noise from adding another.
  const int decimals = step >= 1 ? 0 : std::min(9, static_cast<int>(std::ceil(-std::log10(step) - 1e-9)));
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

double YScale::Fraction(double v) const {
  v = std::clamp(v, 0.0, top);
  if (!Broken()) return v / linearTop;
  if (v <= linearTop) return kLinearShare * v / linearTop;
  // Both parts give 0.75 at linearTop, so they join. With linearTop 40 and top 160, 80 lies at
  // 0.875.
  return kLinearShare + (1 - kLinearShare) * std::log(v / linearTop) / std::log(top / linearTop);
}

YScale YScale::Of(const std::vector<const std::vector<double>*>& sorted) {
  double bulk = 0, longest = 0;
  for (const std::vector<double>* values : sorted) {
    if (values->empty()) continue;
    bulk = std::max(bulk, std::min(values->back(), 2 * AtQuantile(*values, 0.99)));
    longest = std::max(longest, values->back());
  }
  // The floor keeps the top above 0, since Fraction divides by it, even when all sets are empty.
  // For a 99th percentile of 20 and a longest of 500, bulk is 40, linear 50 and the scale broken;
  // a longest of 90 gives a single linear scale to 100.
  const double linear = NiceCeil(std::max(bulk, 1e-3) * 1.1);
  if (longest <= linear) return {linear, linear};
  // A little past the bulk's scale: one linear scale still suits both.
  if (longest <= 2 * linear) {
    const double top = NiceCeil(longest * 1.05);
    return {top, top};
  }
  return {linear, longest};
}

std::vector<std::pair<double, std::string>> YTicks(const YScale& scale, double pixels) {
  std::vector<std::pair<double, std::string>> ticks;
  const double step = NiceStep(scale.linearTop, 5);
  for (int k = 0; k <= 20 && k * step <= scale.linearTop * (1 + 1e-9); ++k) {
    ticks.push_back({k * step, Tick(k * step, step)});
  }
  if (!scale.Broken()) return ticks;
  const auto y = [&](double v) { return scale.Fraction(v) * pixels; };
  ticks.push_back({scale.top, Tick(scale.top, scale.top >= 10 ? 0.1 : 0.01)});
  const double topY = y(scale.top), splitY = y(scale.linearTop);
  double lastY = splitY;
  for (double power = std::pow(10, std::floor(std::log10(scale.linearTop))); power < scale.top;
       power *= 10) {
    for (const double m : {1.0, 2.0, 5.0}) {
      const double v = m * power;
      if (v <= scale.linearTop || v >= scale.top) continue;
      // Room is measured from the last tick kept, so a skipped one does not block the next.
      if (y(v) - lastY < kTickRoom || topY - y(v) < kTickRoom) continue;
      ticks.push_back({v, Tick(v, power)});
      lastY = y(v);
    }
  }
  return ticks;
}

}  // namespace lumvex::chart
