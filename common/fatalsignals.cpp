#include "common/fatalsignals.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace lumvex {
namespace {

// Every catchable signal whose default action ends the process.
constexpr int kCleanupSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGUSR1, SIGUSR2,
                                   SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};

// The temporary file being written, as a folder and a name in it, kept where
// a signal handler can reach it, so that an interrupted run leaves no partial
// file behind. The name is always short, so it always fits.
volatile sig_atomic_t gPendingFolder = -1;
char gPendingName[NAME_MAX + 1];

extern "C" void RemovePendingAndDie(int sig) {
  if (gPendingFolder >= 0) unlinkat(gPendingFolder, gPendingName, 0);
  // The signal stays blocked until the handler returns; then, with its
  // default action back, it ends the process.
  std::signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void SetPendingTemporary(int folder, const std::string& name) {
  gPendingFolder = -1;
  if (folder < 0 || name.size() >= sizeof gPendingName) return;
  std::memcpy(gPendingName, name.c_str(), name.size() + 1);
  gPendingFolder = folder;
}

// Held around every change of the record, so that the handler never sees a file that
// exists but is not recorded, or a record half written.
SignalsHeld::SignalsHeld() {
  sigset_t block;
  sigemptyset(&block);
  for (int sig : kCleanupSignals) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &fOld);
}

SignalsHeld::~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &fOld, nullptr); }

void RemoveTemporaryFilesOnSignals() {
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
