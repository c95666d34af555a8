// How many threads a program may use: the CPUs it may run on, the CPU time its cgroups
// allow, and the value of the programs' --threads option.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace lumvex {

// The most threads either program traces with.
constexpr int kMostThreads = 256;

// Any thread. The CPUs the calling process may run on: its affinity mask, so that
// taskset and cgroup cpusets are honoured. At least 1.
int UsableCpus();

// Any thread. How many CPUs' worth of time the CPU quotas of the process's cgroups allow:
// the smallest quota / period of its groups and of their parents, rounded up, at least 1;
// cgroup v1 (cpu.cfs_quota_us, cpu.cfs_period_us) and v2 (cpu.max) alike. Nothing where
// no group sets a quota or none can be read. The process's groups and the hierarchies'
// mount points are read from proc/self/cgroup and proc/self/mountinfo under `root`, and
// the groups' files under `root` too: "/" for the running system, a folder of such files
// for a test.
std::optional<int> QuotaCpus(const std::filesystem::path& root = "/");

// How a run's thread count came about, and the CPUs it could use when it was chosen.
struct ThreadChoice {
  enum class By { kDefault, kGiven, kUsableCpus, kCpuQuota, kMostThreads };
  int threads = 1;
  By by = By::kDefault;
  int usableCpus = 1;            // UsableCpus() at the choice
  std::optional<int> quotaCpus;  // QuotaCpus() at the choice
  // How many of the threads can trace at once: no more than the CPUs allow.
  int AtOnce() const;
};

// The name of a choice as the results give it: "default", "given", "usable_cpus" (one
// for each CPU of the affinity mask), "cpu_quota" (one for each CPU the quota allows) or
// "most_threads" (kMostThreads, fewer than either).
const char* ThreadChoiceName(ThreadChoice::By by);

// Any thread. `threads`, as a program's default, with the CPUs as they are now.
ThreadChoice DefaultThreads(int threads);

// Any thread. A thread for each CPU the process may use: the smaller of UsableCpus() and
// QuotaCpus(), at most kMostThreads. What --threads 0 asks for.
int ThreadsForEveryCpu();

// Any thread. The thread count that --threads TEXT asks for: a whole number from 1 to
// kMostThreads as it stands, 0 for ThreadsForEveryCpu(). Nothing for anything else, a
// sign or a blank included.
std::optional<int> ThreadCount(std::string_view text);

// Any thread. The same, with how the count was chosen.
std::optional<ThreadChoice> ChooseThreads(std::string_view text);

}  // namespace lumvex
