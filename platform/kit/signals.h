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

class QuitOnSignal {
 public:
  // The main thread, before any other thread is started.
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
