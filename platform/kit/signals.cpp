#include "kit/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace lumvex::kit {
namespace {

constexpr char kQuit = 'q';
constexpr char kStop = 's';

// One process-wide pipe: a signal handler has no object to reach.
int gPipe[2] = {-1, -1};

void OnSignal(int) {
  const int saved = errno;
  const ssize_t ignored = write(gPipe[1], &kQuit, 1);
  static_cast<void>(ignored);
  errno = saved;
}

// A signal ignored from the start stays ignored: whoever started the program asked so
// (nohup for SIGHUP, a shell's background job for SIGINT).
void Install(int signal, struct sigaction* old) {
  if (sigaction(signal, nullptr, old) != 0 || old->sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

// The signals that HoldQuitSignals() blocked, one bit each (bit n - 1 for signal n), as
// the kernel's signal sets have them.
uint64_t gHeld = 0;

constexpr uint64_t Bit(int signal) { return uint64_t{1} << (signal - 1); }
// A constant, so that HoldQuitSignals() calls nothing of the program's that a sanitizer
// would have watched.
constexpr uint64_t kQuitSignals = Bit(SIGINT) | Bit(SIGTERM);

// The kernel's own call, which a sanitizer does not intercept: its size of a signal set is
// 8 bytes on every architecture built for.
[[gnu::no_sanitize("address", "thread", "undefined")]] bool Mask(int how, uint64_t set,
                                                                 uint64_t* old) {
  return syscall(SYS_rt_sigprocmask, how, &set, old, sizeof set) == 0;
}

}  // namespace

void HoldQuitSignals() {
  uint64_t old = 0;
  if (Mask(SIG_BLOCK, kQuitSignals, &old)) gHeld = kQuitSignals & ~old;
}

void ReleaseQuitSignals() {
  if (gHeld == 0) return;
  sigset_t held;
  sigemptyset(&held);
  for (const int signal : {SIGINT, SIGTERM}) {
    if ((gHeld & Bit(signal)) != 0) sigaddset(&held, signal);
  }
  gHeld = 0;
  pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
}

QuitOnSignal::QuitOnSignal(std::shared_ptr<MessageQueue> queue) : fQueue(std::move(queue)) {
  if (pipe2(gPipe, O_CLOEXEC) == 0) {
    Install(SIGINT, &fOldInt);
    Install(SIGTERM, &fOldTerm);
    fWatcher = std::thread([this] { Watch(); });
  }
  // A signal held since the start reaches its handler now, or its default without one.
  ReleaseQuitSignals();
}

void QuitOnSignal::AlsoOnHangup() {
  if (!fWatcher.joinable() || fHangup) return;
  Install(SIGHUP, &fOldHup);
  fHangup = true;
}

QuitOnSignal::~QuitOnSignal() {
  if (!fWatcher.joinable()) return;
  sigaction(SIGINT, &fOldInt, nullptr);
  sigaction(SIGTERM, &fOldTerm, nullptr);
  if (fHangup) sigaction(SIGHUP, &fOldHup, nullptr);
  while (write(gPipe[1], &kStop, 1) < 0 && errno == EINTR) {
  }
  fWatcher.join();
  close(gPipe[0]);
  close(gPipe[1]);
  gPipe[0] = gPipe[1] = -1;
}

void QuitOnSignal::Watch() {
  for (;;) {
    char byte = 0;
    const ssize_t n = read(gPipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == kStop) return;
    fQueue->Post(BMessage(B_QUIT_REQUESTED));
  }
}

}  // namespace lumvex::kit
