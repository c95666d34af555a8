// A cgroup v1 group of the cpu controller with a CPU quota, made by a test and removed at
// its end, that the test's process enters to start programs in it.
#pragma once

#include <cstdint>
#include <string>

namespace lumvex::test {

class QuotaGroup {
 public:
  // Makes the group under the cpu controller's mount with `quotaUs` of CPU time in every
  // `periodUs`. Missing() says why when it cannot (no such mount, not root).
  QuotaGroup(int64_t quotaUs, int64_t periodUs);
  // Leaves the group if the process is in it, and removes it once the processes started in
  // it have ended.
  ~QuotaGroup();
  QuotaGroup(const QuotaGroup&) = delete;
  QuotaGroup& operator=(const QuotaGroup&) = delete;

  // One line on why the group could not be made; empty when it was.
  const std::string& Missing() const { return fMissing; }

  // The calling process, with all its threads, into the group and back to the group it was
  // in: what it starts meanwhile starts in the group. False when the kernel refused.
  bool Enter();
  bool Leave();

 private:
  std::string fDir, fHome, fMissing;
  bool fInside = false;
};

}  // namespace lumvex::test
