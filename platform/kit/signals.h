// SIGINT and SIGTERM, and on request SIGHUP, as an orderly quit: the handler only writes a
// byte to a pipe (which is safe in a signal handler); a watcher thread of its own turns the
// byte into a B_QUIT_REQUESTED posted to the queue. A signal ignored when the program
// started (nohup, a shell's background job) stays ignored.
//
// Watcher states: Watching --signal--> Watching (posts, keeps watching)
//                 Watching --destructor--> Stopped (joined; the old handlers are back)
#pragma once

#include <signal.h>

#include <memory>
#include <thread>

#include "kit/messagequeue.h"

namespace lumvex::kit {

// For a program whose start takes a while (its display libraries load and initialise
// before main()): SIGINT and SIGTERM held back, each where it was not held already, until a
// QuitOnSignal handles them, so that one that comes during the start is a quit request and
// not the process's death. The executable's own .preinit_array runs it, before any
// library's initialiser; it only blocks the signals with one system call, as it may run
// before a sanitizer's run-time is ready.
[[gnu::no_sanitize("address", "thread", "undefined")]] void HoldQuitSignals();
// The main thread: lets go of what HoldQuitSignals() held, for a program that turns out
// not to open a display (--help, a mistake on the command line). QuitOnSignal does it too.
void ReleaseQuitSignals();

class QuitOnSignal {
 public:
  // The main thread, before any other thread is started. Handles what HoldQuitSignals()
  // held back, and lets it go.
  explicit QuitOnSignal(std::shared_ptr<MessageQueue> queue);
  // The thread that made it.
  ~QuitOnSignal();
  // The thread that made it: SIGHUP quits too from now on. For a display other than the
  // terminal, whose hang-up is the loss of the display and which handles it itself.
  void AlsoOnHangup();
  QuitOnSignal(const QuitOnSignal&) = delete;
  QuitOnSignal& operator=(const QuitOnSignal&) = delete;

 private:
  void Watch();

  std::shared_ptr<MessageQueue> fQueue;
  struct sigaction fOldInt {
  }, fOldTerm{}, fOldHup{};
  bool fHangup = false;
  std::thread fWatcher;
};

}  // namespace lumvex::kit
