// SIGINT and SIGTERM, and on request SIGHUP, as an orderly quit. SIGINT and SIGTERM stay
// held on every thread from the program's start to its end, and a watcher thread of its own
// takes them from a signalfd, so that no other thread is ever interrupted by them: a
// library's system call sees no EINTR, and no handler has to run on a thread that is busy
// or about to end (ThreadSanitizer, for one, runs a handler only at the receiving thread's
// next call into the C library, which may never come). SIGHUP, which is asked for once
// threads run already, has a handler that writes a byte to a pipe the watcher also reads.
// The watcher posts B_QUIT_REQUESTED to the queue for each. A signal ignored when the
// program started (nohup, a shell's background job) stays ignored, and a program started
// from one of our threads starts with none of them held.
//
// Watcher states: Watching --signal--> Watching (posts, keeps watching)
//                 Watching --destructor--> Stopped (joined; SIGHUP's old handler is back)
#pragma once

#include <signal.h>

#include <memory>
#include <thread>

#include "kit/messagequeue.h"

namespace lumvex::kit {

// SIGINT and SIGTERM held back, each where it was not held already, for a QuitOnSignal to
// watch; a program whose start takes a while (its display libraries load and initialise
// before main()) then takes one that comes during the start as a quit request, not as the
// process's death. The executable's own .preinit_array runs it, before any
// library's initialiser; it only blocks the signals with one system call, as it may run
// before a sanitizer's run-time is ready.
[[gnu::no_sanitize("address", "thread", "undefined")]] void HoldQuitSignals();
// The main thread: lets go of what HoldQuitSignals() held, for a program that turns out
// not to open a display (--help, a mistake on the command line).
void ReleaseQuitSignals();

class QuitOnSignal {
 public:
  // The main thread, before any other thread is started, so that every thread inherits
  // the signals held: watches what HoldQuitSignals() held back, a signal that came during
  // the start among it. Where it cannot watch, it lets the signals go.
  explicit QuitOnSignal(std::shared_ptr<MessageQueue> queue);
  // The thread that made it. SIGINT and SIGTERM stay held to the process's end.
  ~QuitOnSignal();
  // The thread that made it: SIGHUP quits too from now on. For a display other than the
  // terminal, whose hang-up is the loss of the display and which handles it itself.
  void AlsoOnHangup();
  QuitOnSignal(const QuitOnSignal&) = delete;
  QuitOnSignal& operator=(const QuitOnSignal&) = delete;

 private:
  void Watch();
  void ClosePipe();

  std::shared_ptr<MessageQueue> fQueue;
  sigset_t fWatched{};
  int fSignals = -1;  // the signalfd of fWatched
  struct sigaction fOldHup {};
  bool fHangup = false;
  std::thread fWatcher;
};

}  // namespace lumvex::kit
