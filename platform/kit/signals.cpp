#include "kit/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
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

// A program started from any thread of ours (a library's helper) starts as programs do,
// with SIGINT and SIGTERM not held: the mask is inherited across fork() and exec(), so the
// child lets go of them as soon as it is made.
void LetGoInChildren() {
  static const bool registered = pthread_atfork(nullptr, nullptr, ReleaseQuitSignals) == 0;
  static_cast<void>(registered);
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
  // A signal ignored from the start stays ignored, and so needs no holding.
  sigemptyset(&fWatched);
  sigset_t ignored;
  sigemptyset(&ignored);
  for (const int signal : {SIGINT, SIGTERM}) {
    if ((gHeld & Bit(signal)) == 0) continue;
    struct sigaction old {};
    sigaction(signal, nullptr, &old);
    sigaddset(old.sa_handler == SIG_IGN ? &ignored : &fWatched, signal);
  }
  pthread_sigmask(SIG_UNBLOCK, &ignored, nullptr);
  if (pipe2(gPipe, O_CLOEXEC) == 0) fSignals = signalfd(-1, &fWatched, SFD_CLOEXEC);
  if (fSignals < 0) {
    // Without a way to watch, a signal has its usual action.
    if (gPipe[0] >= 0) ClosePipe();
    ReleaseQuitSignals();
    return;
  }
  LetGoInChildren();
  fWatcher = std::thread([this] { Watch(); });
}

void QuitOnSignal::AlsoOnHangup() {
  if (!fWatcher.joinable() || fHangup) return;
  Install(SIGHUP, &fOldHup);
  fHangup = true;
}

QuitOnSignal::~QuitOnSignal() {
  if (!fWatcher.joinable()) return;
  if (fHangup) sigaction(SIGHUP, &fOldHup, nullptr);
  while (write(gPipe[1], &kStop, 1) < 0 && errno == EINTR) {
  }
  fWatcher.join();
  close(fSignals);
  ClosePipe();
  // SIGINT and SIGTERM stay held: the process is ending, and one that comes now is the
  // same request again.
}

void QuitOnSignal::ClosePipe() {
  close(gPipe[0]);
  close(gPipe[1]);
  gPipe[0] = gPipe[1] = -1;
}

void QuitOnSignal::Watch() {
  pollfd fds[2] = {{fSignals, POLLIN, 0}, {gPipe[0], POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (read(fSignals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        fQueue->Post(BMessage(B_QUIT_REQUESTED));
      }
    }
    if ((fds[1].revents & POLLIN) != 0) {
      char byte = 0;
      const ssize_t n = read(gPipe[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == kStop) return;
      fQueue->Post(BMessage(B_QUIT_REQUESTED));
    }
  }
}

}  // namespace lumvex::kit
