// Thread records, the kill points and the kit lock.
#include "kit/threads.h"

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

namespace lumvex::kit {
namespace {

enum class ThreadState { Suspended, Running, Ended };

struct ThreadRecord {
  thread_id id = 0;
  std::string name;
  thread_func entry = nullptr;
  void* data = nullptr;
  int32 priority = 0;
  pthread_t handle{};
  status_t exitValue = B_ERROR;
  bool waited = false;  // under the registry's mutex

  // Guards state and blockedOn; kill_thread holds it while it wakes the thread.
  std::mutex mutex;
  std::condition_variable stateChanged;
  ThreadState state = ThreadState::Suspended;
  Wakeable* blockedOn = nullptr;
  // Set once by kill_thread; read by the thread itself at every kill point.
  std::atomic<bool> killed{false};
};

struct Registry {
  std::mutex mutex;
  std::map<thread_id, std::shared_ptr<ThreadRecord>> threads;
  thread_id nextId = 1;
};

// Never destroyed: threads nobody waits for may still end while the process exits.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

std::shared_ptr<ThreadRecord> Find(thread_id id) {
  Registry& r = TheRegistry();
  std::lock_guard guard(r.mutex);
  const auto it = r.threads.find(id);
  return it == r.threads.end() ? nullptr : it->second;
}

thread_local ThreadRecord* tCurrent = nullptr;
// Kit locks the calling thread holds, counting every level of a recursive one.
thread_local int tLocksHeld = 0;
// What the calling thread waits for before its next kit lock; never on a loop's thread.
thread_local std::shared_ptr<DeferredWait> tDeferred;
thread_local bool tRunsLoop = false;

bool MayLeave() { return tCurrent != nullptr && tLocksHeld == 0 && tCurrent->killed.load(); }

// The nice level for a priority, or none to stay at the process's own level; the
// mapping is explained in OS.h.
void ApplyPriority(int32 priority) {
  if (priority > 0 && priority < B_REAL_TIME_DISPLAY_PRIORITY) return;
  errno = 0;
  const int base = getpriority(PRIO_PROCESS, 0);
  const int nice = priority <= 0 ? 19 : std::min(base + 5, 19);
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
}

void* Start(void* arg) {
  ThreadRecord& record = *static_cast<ThreadRecord*>(arg);
  tCurrent = &record;
  pthread_setname_np(pthread_self(), record.name.substr(0, 15).c_str());
  ApplyPriority(record.priority);
  {
    std::unique_lock guard(record.mutex);
    record.stateChanged.wait(
        guard, [&] { return record.state != ThreadState::Suspended || record.killed.load(); });
  }
  if (!record.killed.load()) {
    try {
      record.exitValue = record.entry(record.data);
    } catch (const ThreadExit&) {
      record.exitValue = B_ERROR;
    }
  }
  std::lock_guard guard(record.mutex);
  record.state = ThreadState::Ended;
  return nullptr;
}

void RunDeferredWait() {
  if (tDeferred == nullptr) return;
  const std::shared_ptr<DeferredWait> wait = std::move(tDeferred);
  wait->Wait();
}

}  // namespace

KillableWait::KillableWait(Wakeable* on) {
  if (tCurrent == nullptr) return;
  std::lock_guard guard(tCurrent->mutex);
  tCurrent->blockedOn = on;
}

KillableWait::~KillableWait() {
  if (tCurrent == nullptr) return;
  std::lock_guard guard(tCurrent->mutex);
  tCurrent->blockedOn = nullptr;
}

bool Killed() { return MayLeave(); }

void WaitBeforeNextLock(std::shared_ptr<DeferredWait> wait) {
  if (!tRunsLoop) tDeferred = std::move(wait);
}

void RunsMessageLoop() { tRunsLoop = true; }

void ExitIfKilled() {
  if (MayLeave()) throw ThreadExit{};
}

thread_id CurrentThread() { return tCurrent == nullptr ? 0 : tCurrent->id; }

void KitLock::Lock() {
  ExitIfKilled();
  if (tLocksHeld == 0 && tDeferred != nullptr) {
    RunDeferredWait();
    ExitIfKilled();
  }
  const std::thread::id self = std::this_thread::get_id();
  KillableWait blocked(this);
  {
    std::unique_lock guard(fMutex);
    if (Free() || fOwner != self) {
      fChanged.wait(guard, [&] { return Free() || MayLeave(); });
      if (!Free()) {
        guard.unlock();
        throw ThreadExit{};
      }
      fOwner = self;
    }
    ++fCount;
  }
  ++tLocksHeld;
}

void KitLock::Unlock() {
  --tLocksHeld;
  // Notified under the mutex: the next owner may destroy the lock as soon as it has it.
  std::lock_guard guard(fMutex);
  if (--fCount == 0) fOwner = {};
  fChanged.notify_all();
}

bool KitLock::IsLockedByCaller() const {
  std::lock_guard guard(fMutex);
  return !Free() && fOwner == std::this_thread::get_id();
}

void KitLock::UnlockAll() {
  std::lock_guard guard(fMutex);
  tLocksHeld -= fCount;
  fCount = 0;
  fOwner = {};
  fChanged.notify_all();
}

void KitLock::WakeWaiters() {
  // Under the mutex, so that the wake-up cannot fall between a waiter's look at its kill
  // mark and its wait.
  std::lock_guard guard(fMutex);
  fChanged.notify_all();
}

}  // namespace lumvex::kit

using lumvex::kit::Find;
using lumvex::kit::TheRegistry;
using lumvex::kit::ThreadRecord;
using lumvex::kit::ThreadState;

thread_id spawn_thread(thread_func entry, const char* name, int32 priority, void* data) {
  if (entry == nullptr) return B_BAD_VALUE;
  auto record = std::make_shared<ThreadRecord>();
  record->name = name == nullptr ? "" : name;
  record->entry = entry;
  record->data = data;
  record->priority = priority;
  auto& registry = TheRegistry();
  std::lock_guard guard(registry.mutex);
  record->id = registry.nextId;
  if (pthread_create(&record->handle, nullptr, lumvex::kit::Start, record.get()) != 0) {
    return B_NO_MORE_THREADS;
  }
  registry.threads.emplace(record->id, record);
  return registry.nextId++;
}

status_t resume_thread(thread_id thread) {
  const auto record = Find(thread);
  if (!record) return B_BAD_THREAD_ID;
  std::lock_guard guard(record->mutex);
  if (record->state != ThreadState::Suspended) return B_BAD_THREAD_STATE;
  record->state = ThreadState::Running;
  record->stateChanged.notify_all();
  return B_OK;
}

status_t kill_thread(thread_id thread) {
  const auto record = Find(thread);
  if (!record) return B_BAD_THREAD_ID;
  std::lock_guard guard(record->mutex);
  record->killed.store(true);
  record->stateChanged.notify_all();
  if (record->blockedOn != nullptr) record->blockedOn->WakeWaiters();
  return B_OK;
}

status_t wait_for_thread(thread_id thread, status_t* exitValue) {
  if (thread == lumvex::kit::CurrentThread()) return B_BAD_THREAD_ID;
  auto& registry = TheRegistry();
  std::shared_ptr<ThreadRecord> record;
  {
    std::lock_guard guard(registry.mutex);
    const auto it = registry.threads.find(thread);
    if (it == registry.threads.end() || it->second->waited) return B_BAD_THREAD_ID;
    record = it->second;
    record->waited = true;
  }
  pthread_join(record->handle, nullptr);
  {
    std::lock_guard guard(registry.mutex);
    registry.threads.erase(thread);
  }
  if (exitValue != nullptr) *exitValue = record->exitValue;
  return B_OK;
}

bigtime_t system_time() {
  lumvex::kit::ExitIfKilled();
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return bigtime_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}
