// The checks that a report's counts agree with the display's present mode, the same for
// every display.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "session.h"

namespace lumvex::test {

// What a display and a mode allow.
struct CountRules {
  // Frames still on their way to the screen at the end, at most: the depth of the
  // display's queue.
  int64_t onTheirWay;
  // Frames discarded at most, for a mode that shows every frame: only those that a resize
  // made stale. Nothing: no bound (a mode that replaces frames).
  std::optional<int64_t> mostDiscarded = std::nullopt;
  // Pictures a second at most, for a mode paced by the display's refresh.
  std::optional<double> mostShownPerSecond = std::nullopt;
};

// Frames discarded at most in a mode: the `stale` ones that resizes made, where the mode
// shows every frame; no bound where it replaces frames.
std::optional<int64_t> DiscardedAtMost(bool showsEveryFrame, int64_t stale);

// Every frame of the total line is shown, discarded or still on its way, no more than the
// rules allow of each, and at most as many pictures a second as they allow.
::testing::AssertionResult CountsAddUp(const Report& report, const CountRules& rules);

}  // namespace lumvex::test
