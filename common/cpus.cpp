#include "common/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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

// A mounted cgroup hierarchy: which part of it is mounted where, and whether it is v2 or
// the v1 hierarchy of the cpu controller.
struct Hierarchy {
  std::string root, mountPoint;
  bool v2 = false;
};

// The words of a text split at `separator`.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; std::getline(in, word, separator);) words.push_back(word);
  return words;
}

// A path of mountinfo with its octal escapes (\040 for a blank) turned back.
std::string Unescaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool escape = text[i] == '\\' && i + 4 <= text.size() &&
                        text.find_first_not_of("01234567", i + 1) >= i + 4;
    if (escape) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The cgroup v2 hierarchy and the v1 hierarchy that has the cpu controller, as mounted.
std::vector<Hierarchy> Hierarchies(const std::filesystem::path& root) {
  std::vector<Hierarchy> found;
  std::ifstream in(root / "proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS [TAGS...] - TYPE SOURCE SUPEROPTIONS
    const std::vector<std::string> fields = Split(line, ' ');
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string& type = dash[1];
    const std::vector<std::string> options = Split(dash[3], ',');
    const bool cpu = std::find(options.begin(), options.end(), "cpu") != options.end();
    if (type == "cgroup2" || (type == "cgroup" && cpu)) {
      found.push_back({Unescaped(fields[3]), Unescaped(fields[4]), type == "cgroup2"});
    }
  }
  return found;
}

// The first line of a file; nothing when it cannot be read.
std::optional<std::string> FirstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<double> Number(std::string_view text) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<double>(value);
}

// The CPUs' worth of time that the quota of one group allows; nothing when it sets none
// or its files do not say.
std::optional<double> GroupQuota(const std::filesystem::path& group, bool v2) {
  std::optional<double> quota, period;
  if (v2) {
    // "QUOTA PERIOD", QUOTA "max" for none.
    const std::optional<std::string> line = FirstLine(group / "cpu.max");
    if (!line) return std::nullopt;
    const std::vector<std::string> words = Split(*line, ' ');
    if (words.size() != 2 || words[0] == "max") return std::nullopt;
    quota = Number(words[0]);
    period = Number(words[1]);
  } else {
    // A quota of -1 for none.
    const std::optional<std::string> q = FirstLine(group / "cpu.cfs_quota_us");
    const std::optional<std::string> p = FirstLine(group / "cpu.cfs_period_us");
    if (!q || !p) return std::nullopt;
    quota = Number(*q);
    period = Number(*p);
  }
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return *quota / *period;
}

// The smallest quota of a group and of its parents up to the hierarchy's mounted root.
std::optional<double> QuotaOnTheWay(const std::filesystem::path& root, const Hierarchy& h,
                                    const std::string& group) {
  // The group's path is from the hierarchy's root; the mount may show only a part of it.
  std::string below = group;
  if (h.root != "/") {
    if (below.compare(0, h.root.size(), h.root) != 0) return std::nullopt;
    below.erase(0, h.root.size());
  }
  const std::filesystem::path top = root / std::filesystem::path(h.mountPoint).relative_path();
  std::filesystem::path dir = top / std::filesystem::path(below).relative_path();
  std::optional<double> smallest;
  for (;;) {
    const std::optional<double> quota = GroupQuota(dir, h.v2);
    if (quota && (!smallest || *quota < *smallest)) smallest = quota;
    if (dir.lexically_normal() == top.lexically_normal() || !dir.has_relative_path()) break;
    const std::filesystem::path up = dir.parent_path();
    if (up == dir) break;
    dir = up;
  }
  return smallest;
}

}  // namespace

std::optional<int> QuotaCpus(const std::filesystem::path& root) {
  const std::vector<Hierarchy> hierarchies = Hierarchies(root);
  std::optional<double> smallest;
  std::ifstream in(root / "proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    // ID:CONTROLLERS:PATH, with ID 0 and no controllers for v2.
    const size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == line.npos || second == line.npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string group = line.substr(second + 1);
    const std::vector<std::string> names = Split(controllers, ',');
    const bool v2 = controllers.empty();
    if (!v2 && std::find(names.begin(), names.end(), "cpu") == names.end()) continue;
    for (const Hierarchy& h : hierarchies) {
      if (h.v2 != v2) continue;
      const std::optional<double> quota = QuotaOnTheWay(root, h, group);
      if (quota && (!smallest || *quota < *smallest)) smallest = quota;
    }
  }
  if (!smallest) return std::nullopt;
  return std::max(1, static_cast<int>(std::ceil(*smallest)));
}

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

int ThreadChoice::AtOnce() const {
  return std::min({threads, usableCpus, quotaCpus.value_or(kMostThreads), kMostThreads});
}

const char* ThreadChoiceName(ThreadChoice::By by) {
  static constexpr const char* kNames[] = {"default", "given", "usable_cpus", "cpu_quota",
                                           "most_threads"};
  return kNames[static_cast<int>(by)];
}

ThreadChoice DefaultThreads(int threads) {
  return {threads, ThreadChoice::By::kDefault, UsableCpus(), QuotaCpus()};
}

namespace {

// --threads 0: the tightest of the three bounds; the quota where it ties with the mask,
// since it is what a user set for this run.
ThreadChoice ForEveryCpu() {
  ThreadChoice c = DefaultThreads(kMostThreads);
  c.by = ThreadChoice::By::kMostThreads;
  if (c.usableCpus < c.threads) {
    c.threads = c.usableCpus;
    c.by = ThreadChoice::By::kUsableCpus;
  }
  if (c.quotaCpus && *c.quotaCpus <= c.threads) {
    c.threads = *c.quotaCpus;
    c.by = ThreadChoice::By::kCpuQuota;
  }
  return c;
}

}  // namespace

int ThreadsForEveryCpu() { return ForEveryCpu().threads; }

std::optional<ThreadChoice> ChooseThreads(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != text.npos) return std::nullopt;
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > kMostThreads)
    return std::nullopt;
  if (value == 0) return ForEveryCpu();
  ThreadChoice c = DefaultThreads(value);
  c.by = ThreadChoice::By::kGiven;
  return c;
}

std::optional<int> ThreadCount(std::string_view text) {
  const std::optional<ThreadChoice> c = ChooseThreads(text);
  if (!c) return std::nullopt;
  return c->threads;
}

}  // namespace lumvex
