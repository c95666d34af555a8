#include "cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

namespace lumvex {
namespace {

// The affinity mask of the calling process in a set of `cpus` CPUs; 0 when the kernel
// has more CPUs than that, -1 on any other failure.
int CountInSet(int cpus) {
  const size_t size = CPU_ALLOC_SIZE(cpus);
  const auto free = [](cpu_set_t* s) { CPU_FREE(s); };
  const std::unique_ptr<cpu_set_t, decltype(free)> set(CPU_ALLOC(cpus), free);
  if (!set) return -1;
  if (sched_getaffinity(0, size, set.get()) != 0) return errno == EINVAL ? 0 : -1;
  return CPU_COUNT_S(size, set.get());
}

}  // namespace

int UsableCpus() {
  // A machine may have more CPUs than a cpu_set_t holds (1024); the set grows until the
  // kernel's mask fits in it.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    const int count = CountInSet(cpus);
    if (count > 0) return count;
    if (count < 0) break;
  }
  return 1;
}

int ThreadsForEveryCpu() { return std::min(UsableCpus(), kMostThreads); }

std::optional<int> ThreadCount(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != text.npos) return std::nullopt;
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > kMostThreads)
    return std::nullopt;
  if (value == 0) return ThreadsForEveryCpu();
  return value;
}

}  // namespace lumvex
