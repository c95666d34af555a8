/*
 * Answers what each present mode means from one constant table, so that callers ask for a property
 * instead of switching on the mode. Lookup by mode indexes the table and lookup by name searches
 * it. The table is fixed at compile time, so any thread reads it without a lock.
 */
#include "kit/presentmode.h"

#include <array>

namespace lumvex::kit {
namespace {

// One row a mode: a new mode is a new row (and its enumerator).
constexpr std::array kPolicies{
    PresentPolicy{.mode = PresentMode::Mailbox,
                  .name = "mailbox",
                  .summary = "the newest frame at each refresh",
                  .drawerWaitsForTake = false,
                  .showsEveryFrame = false,
                  .takesWhileHidden = false,
                  .pace = PicturePace::AfterRefresh},
    PresentPolicy{.mode = PresentMode::Fifo,
                  .name = "fifo",
                  .summary = "every frame, in order, one a refresh",
                  .drawerWaitsForTake = true,
                  .showsEveryFrame = true,
                  .takesWhileHidden = true,
                  .pace = PicturePace::Beat},
    PresentPolicy{.mode = PresentMode::Immediate,
                  .name = "immediate",
                  .summary = "every frame, in order, as soon as the display can take it",
                  .drawerWaitsForTake = true,
                  .showsEveryFrame = true,
                  .takesWhileHidden = true,
                  .pace = PicturePace::AtOnce},
};

// PolicyOf() indexes the table by the enum's value.
constexpr bool InEnumOrder() {
  for (size_t i = 0; i < kPolicies.size(); ++i) {
    // With fifo listed first, i = 0 would meet the value 1 and the build would stop at the
    // assertion below.
    if (static_cast<size_t>(kPolicies[i].mode) != i) return false;
  }
  return true;
}
static_assert(InEnumOrder(), "kPolicies lists the modes in the enum's order");

}  // namespace

std::span<const PresentPolicy> PresentPolicies() { return kPolicies; }

const PresentPolicy& PolicyOf(PresentMode mode) {
  const auto i = static_cast<size_t>(mode);
  // A value outside the enum, say 7 from a cast, gets the mailbox row; a negative one becomes a
  // huge index and lands there too.
  return i < kPolicies.size() ? kPolicies[i] : kPolicies[0];
}

const char* PresentModeName(PresentMode mode) { return PolicyOf(mode).name; }

std::optional<PresentMode> PresentModeNamed(std::string_view name) {
  for (const PresentPolicy& policy : kPolicies) {
    // The match is exact and minds case: "fifo" gives Fifo, "FIFO" gives nullopt.
    if (name == policy.name) return policy.mode;
  }
  return std::nullopt;
}

}  // namespace lumvex::kit
