#include "frozen_thread.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "subprocess.h"

namespace lumvex::test {
namespace {

constexpr char kFreezerMount[] = "/sys/fs/cgroup/freezer";

// The thread's group of the v1 freezer controller, as /proc names it, or "/".
std::string FreezerGroupOf(pid_t tid) {
  const std::string lines = ReadWhole("/proc/" + std::to_string(tid) + "/cgroup");
  const std::string key = ":freezer:";
  const size_t at = lines.find(key);
  if (at == std::string::npos) return "/";
  const size_t from = at + key.size();
  return lines.substr(from, lines.find('\n', from) - from);
}

}  // namespace

FrozenThread::FrozenThread(pid_t tid) : fTid(tid) {
  static std::atomic<int> made{0};
  if (access((std::string(kFreezerMount) + "/tasks").c_str(), F_OK) != 0) {
    fMissing = std::string("no cgroup v1 freezer at ") + kFreezerMount;
    return;
  }
  fHome = std::string(kFreezerMount) + FreezerGroupOf(tid);
  fDir = std::string(kFreezerMount) + "/lumvex-test-" + std::to_string(getpid()) + "-" +
         std::to_string(made++);
  if (mkdir(fDir.c_str(), 0755) != 0) {
    fMissing = "cannot make the cgroup " + fDir + ": " + std::strerror(errno);
    fDir.clear();
    return;
  }
  // The thread alone: "tasks" takes a thread, where "cgroup.procs" would take its process.
  if (!WriteLine(fDir + "/tasks", std::to_string(tid))) {
    fMissing = "cannot move thread " + std::to_string(tid) + " into " + fDir;
  } else if (!WriteLine(fDir + "/freezer.state", "FROZEN")) {
    fMissing = "cannot freeze the cgroup " + fDir;
  }
}

bool FrozenThread::Frozen() const {
  return fMissing.empty() && ReadWhole(fDir + "/freezer.state") == "FROZEN\n";
}

FrozenThread::~FrozenThread() {
  if (fDir.empty()) return;
  WriteLine(fDir + "/freezer.state", "THAWED");
  // Gone already where its process has ended.
  WriteLine(fHome + "/tasks", std::to_string(fTid));
  // A thread that has just ended may still be counted in the group for a moment.
  for (int tries = 0; rmdir(fDir.c_str()) != 0 && errno == EBUSY && tries < 200; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace lumvex::test
