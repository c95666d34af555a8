/*
 * Checks how a thread count follows from an option's text, the process's CPU affinity mask and its
 * cgroup's CPU quota. The text cases pin what is accepted, and the mask and quota cases pin which
 * limit wins. Quota reading is tested twice: against small fake file trees whose root is passed to
 * QuotaCpus, and against the running system through a real group. The tests that change the
 * process's own mask or group take their readings first, put the process back, and only then
 * compare.
 */
#include "common/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "quota_group.h"

namespace {

using lumvex::QuotaCpus;
using lumvex::ThreadCount;
using lumvex::UsableCpus;

TEST(ThreadCount, TakesOneToTheMostAndZeroForTheCpus) {
  EXPECT_EQ(ThreadCount("1"), 1);
  EXPECT_EQ(ThreadCount("7"), 7);
  EXPECT_EQ(ThreadCount("256"), 256);
  // Computed here from the same limits, since the answer depends on the machine; without a quota,
  // value_or substitutes the cap so that it cannot lower the minimum.
  EXPECT_EQ(ThreadCount("0"), std::min({UsableCpus(), QuotaCpus().value_or(lumvex::kMostThreads),
                                       lumvex::kMostThreads}));
}

TEST(ThreadCount, RefusesEverythingElse) {
  // 257 is one past the largest count accepted above, and the twenty-digit number exceeds 64 bits,
  // so it has to be refused rather than wrapped into range.
  for (const char* text : {"257", "-1", "x", "", "+1", " 1", "1 ", "1.0", "4x",
                           "99999999999999999999"}) {
    EXPECT_EQ(ThreadCount(text), std::nullopt) << "'" << text << "'";
  }
}

// The mask, not the machine: a process that taskset gives one CPU gets one thread, and
// its choices say what bound them.
TEST(UsableCpus, FollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  // CPU 0 may be outside the mask, so the first CPU that is allowed is used.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const int counted = UsableCpus();
  const std::optional<lumvex::ThreadChoice> zero = lumvex::ChooseThreads("0");
  const std::optional<lumvex::ThreadChoice> given = lumvex::ChooseThreads("5");
  // Restored before the results are compared: a failing ASSERT returns at once and would leave
  // later tests confined to one CPU.
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(counted, 1);
  // The full count is back, so the mask is read at each call and not remembered.
  EXPECT_EQ(UsableCpus(), CPU_COUNT(&saved));
  ASSERT_TRUE(zero && given);
  EXPECT_EQ(zero->threads, 1);
  // A quota of one CPU, where the test runs under one, is the tighter bound.
  EXPECT_STREQ(lumvex::ThreadChoiceName(zero->by), QuotaCpus() == 1 ? "cpu_quota" : "usable_cpus");
  EXPECT_STREQ(lumvex::ThreadChoiceName(given->by), "given");
  // A given count is kept as asked, while AtOnce is held to the one CPU in the mask.
  EXPECT_EQ(given->threads, 5);
  EXPECT_EQ(given->AtOnce(), 1);
  EXPECT_STREQ(lumvex::ThreadChoiceName(lumvex::DefaultThreads(1).by), "default");
}

// The process's groups and the files of a cgroup hierarchy, as a folder standing in for
// the root directory.
struct Groups {
  // Also the test's name and part of its folder's, so it must be unique and fit a gtest name.
  const char* name;
  // Null here or in cgroup means that the file is not written.
  const char* mountinfo;
  const char* cgroup;
  std::vector<std::pair<const char*, const char*>> files;  // path under the root, first line
  std::optional<int> cpus;
};

void PrintTo(const Groups& g, std::ostream* out) { *out << g.name; }

constexpr char kV2Mount[] =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
constexpr char kV1Mounts[] =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
constexpr char kApp[] = "0::/user.slice/app.scope\n";
// Only the cpu line leads to the quota files; following the memory line or the last one would find
// none.
constexpr char kV1App[] = "5:memory:/other\n4:cpu,cpuacct:/user.slice/app.scope\n0::/\n";

class Quota : public ::testing::TestWithParam<Groups> {};

TEST_P(Quota, IsTheSmallestOnTheWayUpRoundedUp) {
  const Groups& g = GetParam();
  const std::filesystem::path root =
      std::filesystem::path(::testing::TempDir()) /
      ("lumvex-quota-" + std::to_string(getpid()) + "-" + g.name);
  std::filesystem::remove_all(root);
  // Paths must be relative, because joining an absolute one would discard root.
  auto put = [&](const std::filesystem::path& path, const char* text) {
    std::filesystem::create_directories((root / path).parent_path());
    std::ofstream(root / path) << text;
  };
  if (g.mountinfo) put("proc/self/mountinfo", g.mountinfo);
  if (g.cgroup) put("proc/self/cgroup", g.cgroup);
  for (const auto& [path, line] : g.files) put(path, line);
  // EXPECT rather than ASSERT, so the folder is removed after a mismatch too.
  EXPECT_EQ(QuotaCpus(root), g.cpus);
  std::filesystem::remove_all(root);
}

// Each quota is divided by its period, the smallest ratio wins and is rounded up: 150000 / 100000
// is 1.5 and gives 2; 250000 / 100000 against a parent's 400000 / 50000 is 2.5 against 8 and gives
// 3; 1000 / 100000 gives 1, never 0. A missing period, "max" or a negative quota counts as no
// quota.
INSTANTIATE_TEST_SUITE_P(
    , Quota,
    ::testing::Values(
        Groups{"V2OneAndAHalf", kV2Mount, kApp,
               {{"sys/fs/cgroup/user.slice/app.scope/cpu.max", "150000 100000\n"}}, 2},
        Groups{"V2None", kV2Mount, kApp,
               {{"sys/fs/cgroup/user.slice/app.scope/cpu.max", "max 100000\n"}}, std::nullopt},
        Groups{"V2AParentsQuota", kV2Mount, kApp,
               {{"sys/fs/cgroup/user.slice/app.scope/cpu.max", "max 100000\n"},
                {"sys/fs/cgroup/user.slice/cpu.max", "50000 100000\n"}}, 1},
        Groups{"V2TheSmallerOfTwo", kV2Mount, kApp,
               {{"sys/fs/cgroup/user.slice/app.scope/cpu.max", "250000 100000\n"},
                {"sys/fs/cgroup/user.slice/cpu.max", "400000 50000\n"}}, 3},
        Groups{"V2ATinyQuotaIsOne", kV2Mount, kApp,
               {{"sys/fs/cgroup/user.slice/app.scope/cpu.max", "1000 100000\n"}}, 1},
        Groups{"V2NoFile", kV2Mount, kApp, {}, std::nullopt},
        Groups{"V2Garbled", kV2Mount, kApp,
               {{"sys/fs/cgroup/user.slice/app.scope/cpu.max", "150000\n"}}, std::nullopt},
        Groups{"V2NegativeOrZero", kV2Mount, kApp,
               {{"sys/fs/cgroup/user.slice/app.scope/cpu.max", "-5 0\n"}}, std::nullopt},
        // A container's namespace: the mount shows only the group's own part.
        Groups{"V2MountedBelowTheRoot",
               "30 23 0:26 /docker/1f2e /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
               "0::/docker/1f2e\n", {{"sys/fs/cgroup/cpu.max", "200000 100000\n"}}, 2},
        Groups{"V2MountPointWithABlank",
               "30 23 0:26 / /run/my\\040groups rw - cgroup2 cgroup2 rw\n", kApp,
               {{"run/my groups/user.slice/app.scope/cpu.max", "300000 100000\n"}}, 3},
        Groups{"V1", kV1Mounts, kV1App,
               {{"sys/fs/cgroup/cpu,cpuacct/user.slice/app.scope/cpu.cfs_quota_us", "100000\n"},
                {"sys/fs/cgroup/cpu,cpuacct/user.slice/app.scope/cpu.cfs_period_us", "100000\n"}},
               1},
        Groups{"V1None", kV1Mounts, kV1App,
               {{"sys/fs/cgroup/cpu,cpuacct/user.slice/app.scope/cpu.cfs_quota_us", "-1\n"},
                {"sys/fs/cgroup/cpu,cpuacct/user.slice/app.scope/cpu.cfs_period_us", "100000\n"}},
               std::nullopt},
        Groups{"NoMounts", nullptr, kApp, {}, std::nullopt},
        Groups{"NoGroups", kV2Mount, nullptr, {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The running system's own files: a process in a group of one CPU's quota counts one.
TEST(ThreadsForEveryCpu, CountsTheQuotaOfTheProcessesGroup) {
  lumvex::test::QuotaGroup group(100000, 100000);
  if (!group.Missing().empty()) GTEST_SKIP() << group.Missing();
  ASSERT_TRUE(group.Enter());
  const int inside = lumvex::ThreadsForEveryCpu();
  const std::optional<int> quota = QuotaCpus();
  ASSERT_TRUE(group.Leave());
  EXPECT_EQ(quota, 1);
  EXPECT_EQ(inside, 1);
  // Outside the group only the mask and the cap are expected to count, so the quota seen inside
  // must not be kept.
  EXPECT_EQ(lumvex::ThreadsForEveryCpu(), std::min(UsableCpus(), lumvex::kMostThreads));
}

}  // namespace
