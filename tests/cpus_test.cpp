/*
 * Checks how a thread-count argument is parsed, and that the usable CPU count follows the
 * process's affinity.
 */
#include "cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>

namespace {

using lumvex::ThreadCount;
using lumvex::UsableCpus;

TEST(ThreadCount, TakesOneToTheMostAndZeroForTheCpus) {
  EXPECT_EQ(ThreadCount("1"), 1);
  EXPECT_EQ(ThreadCount("7"), 7);
  EXPECT_EQ(ThreadCount("256"), 256);
  // Zero is capped too: with more usable CPUs than kMostThreads, the result is kMostThreads.
  EXPECT_EQ(ThreadCount("0"), std::min(UsableCpus(), lumvex::kMostThreads));
}

TEST(ThreadCount, RefusesEverythingElse) {
  // 257 is one past the largest count taken; the twenty nines overflow even 64 bits.
  for (const char* text : {"257", "-1", "x", "", "+1", " 1", "1 ", "1.0", "4x",
                           "99999999999999999999"}) {
    EXPECT_EQ(ThreadCount(text), std::nullopt) << "'" << text << "'";
  }
}

// The mask, not the machine: a process that taskset gives one CPU gets one thread.
TEST(UsableCpus, FollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  // CPU 0 may be outside the mask: from {2, 3} this picks 2, which the process may already use.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // Counted under the narrow mask but compared only once the old one is back, since later tests
  // share this process.
  const int counted = UsableCpus();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(counted, 1);
  EXPECT_EQ(UsableCpus(), CPU_COUNT(&saved));
}

}  // namespace
