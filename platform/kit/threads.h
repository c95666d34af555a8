// The kit's thread records and its lock, shared by the kit classes.
#pragma once

#include <condition_variable>
#include <memory>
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

// Something a thread of this layer can wait for, which kill_thread must be able to wake.
class Wakeable {
 public:
  virtual ~Wakeable() = default;
  // kill_thread, holding the killed thread's record: wakes every waiter to look again,
  // under the mutex the waiters look under, so that no wake-up falls between a waiter's
  // look and its wait.
  virtual void WakeWaiters() = 0;
};

// For the life of one wait of the calling thread on `on`: kill_thread wakes the wait.
// Made before the waiter takes the mutex that `on`'s WakeWaiters() takes, as kill_thread
// takes the two in that order.
class KillableWait {
 public:
  explicit KillableWait(Wakeable* on);
  ~KillableWait();
  KillableWait(const KillableWait&) = delete;
  KillableWait& operator=(const KillableWait&) = delete;
};

// Any thread. Whether the calling thread has been killed and holds no kit lock: a wait it
// is in should end, and its next kill point unwinds it.
bool Killed();

// A wait a thread owes before it next takes a kit lock, such as a drawing thread's wait
// for its display to take the last frame before it draws the next: a thread must never
// wait for another while it holds a lock that the other may need. Wait() returns early
// for a killed thread, and never throws.
class DeferredWait : public Wakeable {
 public:
  virtual void Wait() = 0;
};

// Any thread. The calling thread waits for `wait` before it next takes a kit lock while
// holding none; a newer call replaces one not waited for yet. A thread that runs a message
// loop never waits (it would keep its loop from the messages that end the wait): the call
// does nothing there.
void WaitBeforeNextLock(std::shared_ptr<DeferredWait> wait);
// The thread that runs a message loop, as it starts the loop.
void RunsMessageLoop();

// A recursive lock that knows its owner and counts for the kill points: a thread that
// holds any KitLock is never unwound. A killed thread waiting in Lock() without other kit
// locks wakes and unwinds instead of waiting on.
class KitLock final : public Wakeable {
 public:
  KitLock() = default;
  KitLock(const KitLock&) = delete;
  KitLock& operator=(const KitLock&) = delete;

  // Any thread. A kill point. A caller that holds no kit lock first waits for what
  // WaitBeforeNextLock() left it. Blocks until the lock is the caller's.
  void Lock();
  // The thread holding the lock. Releases one level of it.
  void Unlock();
  // Any thread.
  bool IsLockedByCaller() const;
  // The thread holding the lock: releases every level of it at once (for an owner that
  // is about to destroy the lock).
  void UnlockAll();
  void WakeWaiters() override;

 private:
  bool Free() const { return fCount == 0; }

  mutable std::mutex fMutex;
  std::condition_variable fChanged;
  std::thread::id fOwner;
  int fCount = 0;
};

}  // namespace lumvex::kit
