// When work that a thread has had for a while counts as late. Pieces of the same work (runs
// of a frame, whole frames) differ in cost by less than a few times, so a thread that has
// had one for several times as long as they usually take is most likely not running: taken
// off its core, or held to a small share of a CPU. Then another thread does the work again.
#pragma once

#include <chrono>
#include <cstdint>

namespace lumvex {

// The steady clock in nanoseconds.
inline int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How long such work usually takes, learned from the recent ones: each new time weighs an
// eighth. 0 before the first.
constexpr int64_t LearnUsual(int64_t usual, int64_t took) {
  return usual == 0 ? took : (7 * usual + took) / 8;
}

// Late once held this many times as long as the work usually takes, and `margin` more.
constexpr int64_t kLateTimes = 3;
constexpr int64_t LateAfter(int64_t usual, int64_t margin) { return kLateTimes * usual + margin; }

}  // namespace lumvex
