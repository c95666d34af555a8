// The kit's thread records and its lock, shared by the kit classes.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "OS.h"

namespace lumvex::kit {

// Thrown at a kill point of a killed thread and caught by the thread's own start
// function, so the thread unwinds out of its entry function and ends.
struct ThreadExit {};

// A kill point: leaves the calling thread (throws ThreadExit) when it has been killed
// and holds no kit lock; does nothing otherwise, and nothing on threads this layer did
// not make.
void ExitIfKilled();

// The calling thread's id, or 0 for a thread this layer did not make.
thread_id CurrentThread();

// A recursive lock that knows its owner and counts for the kill points: a thread that
// holds any KitLock is never unwound. A killed thread waiting in Lock() without other kit
// locks wakes and unwinds instead of waiting on.
class KitLock {
 public:
  KitLock() = default;
  KitLock(const KitLock&) = delete;
  KitLock& operator=(const KitLock&) = delete;

  // Any thread. A kill point. Blocks until the lock is the caller's.
  void Lock();
  // The thread holding the lock. Releases one level of it.
  void Unlock();
  // Any thread.
  bool IsLockedByCaller() const;
  // The thread holding the lock: releases every level of it at once (for an owner that
  // is about to destroy the lock).
  void UnlockAll();
  // kill_thread, holding the killed thread's record: wakes every waiter to look again.
  void WakeWaiters();

 private:
  bool Free() const { return fCount == 0; }

  mutable std::mutex fMutex;
  std::condition_variable fChanged;
  std::thread::id fOwner;
  int fCount = 0;
};

}  // namespace lumvex::kit
