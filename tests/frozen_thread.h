// One thread of a running program frozen, as a stopped container or a debugger stops it,
// while the program's other threads run on: a cgroup v1 freezer group of its own, made by a
// test and removed at its end.
#pragma once

#include <sys/types.h>

#include <string>

namespace lumvex::test {

class FrozenThread {
 public:
  // Moves thread `tid` into a group of its own and freezes the group. Missing() says why
  // it could not (no freezer mount, not root, no such thread).
  explicit FrozenThread(pid_t tid);
  // Thaws the thread, gives it back to the group it came from and removes the group.
  // TODO: a test killed at its time limit never gets here, and leaves the program's thread
  // frozen and its group behind; a watchdog process that thaws once the test is gone
  // would free them.
  ~FrozenThread();
  FrozenThread(const FrozenThread&) = delete;
  FrozenThread& operator=(const FrozenThread&) = delete;

  // One line on why the thread could not be frozen; empty when it was.
  const std::string& Missing() const { return fMissing; }
  // Whether the kernel has it frozen now (not only asked to freeze it).
  bool Frozen() const;

 private:
  std::string fDir, fHome, fMissing;
  pid_t fTid;
};

}  // namespace lumvex::test
