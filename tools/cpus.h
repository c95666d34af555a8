// How many threads a program may use: the CPUs it may run on, and the value of the
// programs' --threads option.
#pragma once

#include <optional>
#include <string_view>

namespace lumvex {

// The most threads either program traces with.
constexpr int kMostThreads = 256;

// Any thread. The CPUs the calling process may run on: its affinity mask, so that
// taskset and cgroup cpusets are honoured. At least 1.
int UsableCpus();

// Any thread. A thread for each CPU the process may run on: UsableCpus(), at most
// kMostThreads. What --threads 0 asks for.
int ThreadsForEveryCpu();

// Any thread. The thread count that --threads TEXT asks for: a whole number from 1 to
// kMostThreads as it stands, 0 for ThreadsForEveryCpu(). Nothing for anything else, a
// sign or a blank included.
std::optional<int> ThreadCount(std::string_view text);

}  // namespace lumvex
