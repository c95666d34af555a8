#include "common/fatalsignals.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace lumvex {
namespace {

// Every catchable signal whose default action ends the process, SIGXFSZ aside.
constexpr int kCleanupSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1,
                                   SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU};

// The temporary files being written, each as a folder and a name in it, kept where a
// signal handler can reach them. The names are always short, so they always fit.
struct Pending {
  std::atomic<int> folder{-1};  // -1: a free slot
  char name[NAME_MAX + 1];
};
Pending gPending[kMostPendingTemporaries];
// Changes under way on any thread, and whether a handler has begun to end the process.
std::atomic<int> gChanging{0};
std::atomic<bool> gEnding{false};

// Waits, at most a second, for the changes that other threads have begun: each is a few
// system calls. nanosleep is safe in a handler.
void WaitForChanges() {
  const timespec step{0, 1000000};
  for (int i = 0; i < 1000 && gChanging.load() > 0; ++i) nanosleep(&step, nullptr);
}

extern "C" void RemovePendingAndDie(int sig) {
  gEnding.store(true);
  WaitForChanges();
  for (Pending& p : gPending) {
    const int folder = p.folder.load();
    if (folder >= 0) unlinkat(folder, p.name, 0);
  }
  // The signal stays blocked until the handler returns; then, with its default action
  // back, it ends the process.
  std::signal(sig, SIG_DFL);
  raise(sig);
}

// One change of the record, marked in progress on this thread with the signals held, so
// that a handler on this thread never sees it half made and one on another waits for it.
// Nothing is changed once a handler has begun.
class Change {
 public:
  Change() { gChanging.fetch_add(1); }
  ~Change() { gChanging.fetch_sub(1); }
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;
  bool Allowed() const { return !gEnding.load(); }

 private:
  const SignalsHeld fHeld;
};

}  // namespace

int OpenPendingTemporary(int folder, const std::string& name, int flags, mode_t mode, int* slot) {
  *slot = -1;
  if (name.size() >= sizeof gPending[0].name) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const Change change;
  if (!change.Allowed()) {
    errno = EINTR;
    return -1;
  }
  for (int i = 0; i < kMostPendingTemporaries; ++i) {
    Pending& p = gPending[i];
    int expected = -1;
    // -2 reserves the slot: the handler skips it until the file exists.
    if (!p.folder.compare_exchange_strong(expected, -2)) continue;
    std::memcpy(p.name, name.c_str(), name.size() + 1);
    const int fd = openat(folder, name.c_str(), flags, mode);
    p.folder.store(fd >= 0 ? folder : -1);
    if (fd >= 0) *slot = i;
    return fd;
  }
  errno = ENFILE;
  return -1;
}

void DropPendingTemporary(int slot, bool unlink) {
  if (slot < 0 || slot >= kMostPendingTemporaries) return;
  const Change change;
  Pending& p = gPending[slot];
  if (unlink) unlinkat(p.folder.load(), p.name, 0);
  p.folder.store(-1);
}

int RenamePendingTemporary(int slot, const std::string& to) {
  if (slot < 0 || slot >= kMostPendingTemporaries) {
    errno = EINVAL;
    return -1;
  }
  const Change change;
  if (!change.Allowed()) {
    errno = EINTR;
    return -1;
  }
  Pending& p = gPending[slot];
  const int folder = p.folder.load();
  const int result = renameat(folder, p.name, folder, to.c_str());
  if (result == 0) p.folder.store(-1);
  return result;
}

SignalsHeld::SignalsHeld() {
  sigset_t block;
  sigemptyset(&block);
  for (int sig : kCleanupSignals) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &fOld);
}

SignalsHeld::~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &fOld, nullptr); }

bool RemovesTemporaryFiles(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == RemovePendingAndDie;
}

void RemoveTemporaryFilesOnSignals() {
  std::signal(SIGXFSZ, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = RemovePendingAndDie;
  sigemptyset(&action.sa_mask);
  for (int sig : kCleanupSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kCleanupSignals) {
    struct sigaction inherited {};
    if (sigaction(sig, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN)
      sigaction(sig, &action, nullptr);
  }
}

}  // namespace lumvex
