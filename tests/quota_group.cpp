#include "quota_group.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "subprocess.h"

namespace lumvex::test {
namespace {

constexpr char kCpuMount[] = "/sys/fs/cgroup/cpu";

// The calling process's group of the v1 cpu controller, as /proc/self/cgroup names it.
std::string CpuGroupOfThisProcess() {
  const std::string lines = ReadWhole("/proc/self/cgroup");
  size_t at = 0;
  while (at < lines.size()) {
    const size_t end = std::min(lines.find('\n', at), lines.size());
    const std::string line = lines.substr(at, end - at);
    at = end + 1;
    const size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == line.npos || second == line.npos) continue;
    std::string controllers(",");
    controllers.append(line, first + 1, second - first - 1).append(",");
    if (controllers.find(",cpu,") != std::string::npos) return line.substr(second + 1);
  }
  return "/";
}

}  // namespace

QuotaGroup::QuotaGroup(int64_t quotaUs, int64_t periodUs) {
  static std::atomic<int> made{0};
  fHome = std::string(kCpuMount) + CpuGroupOfThisProcess();
  if (access((std::string(kCpuMount) + "/cpu.cfs_quota_us").c_str(), F_OK) != 0) {
    fMissing = std::string("no cgroup v1 cpu controller at ") + kCpuMount;
    return;
  }
  fDir = fHome + "/lumvex-test-" + std::to_string(getpid()) + "-" + std::to_string(made++);
  if (mkdir(fDir.c_str(), 0755) != 0) {
    fMissing = "cannot make the cgroup " + fDir + ": " + std::strerror(errno);
    fDir.clear();
    return;
  }
  // The period first: a quota is checked against the period in force.
  if (!WriteLine(fDir + "/cpu.cfs_period_us", std::to_string(periodUs)) ||
      !WriteLine(fDir + "/cpu.cfs_quota_us", std::to_string(quotaUs))) {
    fMissing = "cannot set the quota of the cgroup " + fDir;
  }
}

QuotaGroup::~QuotaGroup() {
  if (fInside) Leave();
  if (fDir.empty()) return;
  // A process that has just ended may still be counted in the group for a moment.
  for (int tries = 0; rmdir(fDir.c_str()) != 0 && errno == EBUSY && tries < 200; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool QuotaGroup::Enter() {
  fInside = !fDir.empty() && WriteLine(fDir + "/cgroup.procs", std::to_string(getpid()));
  return fInside;
}

bool QuotaGroup::Leave() {
  fInside = !WriteLine(fHome + "/cgroup.procs", std::to_string(getpid()));
  return !fInside;
}

}  // namespace lumvex::test
