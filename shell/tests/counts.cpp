/*
 * Tests a report's frame counts against the limits of a display and mode, and stops at the first
 * one broken. The total and shown lines must be present before anything is read from them. Limits
 * left empty are skipped.
 */
#include "counts.h"

namespace lumvex::test {

std::optional<int64_t> DiscardedAtMost(bool showsEveryFrame, int64_t stale) {
  return showsEveryFrame ? std::optional<int64_t>(stale) : std::nullopt;
}

::testing::AssertionResult CountsAddUp(const Report& report, const CountRules& rules) {
  if (!report.total || !report.shown) {
    return ::testing::AssertionFailure() << "no total line and shown line";
  }
  const int64_t frames = report.total->counts.frames, shown = report.shown->counts.frames,
                discarded = report.shown->discarded, pending = Pending(report);
  auto failure = [&] {
    return ::testing::AssertionFailure()
           << frames << " frames: " << shown << " shown, " << discarded << " discarded, " << pending
           << " on their way; ";
  };
  // Comes before the upper bound, which a negative count would pass.
  if (pending < 0) return failure() << "more shown and discarded than there were frames";
  if (pending > rules.onTheirWay) {
    return failure() << "at most " << rules.onTheirWay << " may be on their way";
  }
  // Tests whether a bound is present, not its value: with a bound of 0, a single discarded frame
  // fails.
  if (rules.mostDiscarded && discarded > *rules.mostDiscarded) {
    return failure() << "at most " << *rules.mostDiscarded << " may be discarded";
  }
  if (rules.mostShownPerSecond && report.shown->counts.rate > *rules.mostShownPerSecond) {
    return failure() << report.shown->counts.rate << " shown a second, above the "
                     << *rules.mostShownPerSecond << " allowed";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace lumvex::test
