// The signals whose default action ends a program, and what every program does about
// them: the temporary files being written are removed before the signal ends the process,
// so that an interrupted run leaves no partial file behind. SIGXFSZ ends nothing: it is
// ignored, so that a file grown past `ulimit -f` is a write that fails (EFBIG), said as a
// full disk is.
//
// The record that the handler reads may change on any thread while the handler runs on
// another: a change marks itself in progress, and a handler that meets one waits for it
// (a few system calls) before it removes what is recorded. A change made after the handler
// began makes no file.
#pragma once

#include <signal.h>

#include <string>

namespace lumvex {

// How many temporary files may be pending at once (lumvex writes a log and results).
inline constexpr int kMostPendingTemporaries = 8;

// Makes each catchable signal whose default ends the process remove the files being
// written and then end the process by that signal, and ignores SIGXFSZ. Signals that are
// ignored when it is called stay ignored, as nohup and shells expect; one that is held and
// taken from a signalfd (the kit's SIGINT and SIGTERM) still is. Main thread, before any
// output is opened.
void RemoveTemporaryFilesOnSignals();

// Whether `action` is the handler that RemoveTemporaryFilesOnSignals() installs, for a
// handler of its own that runs first and then hands the signal on to it. Any thread.
bool RemovesTemporaryFiles(const struct sigaction& action);

// Makes a new file named `name` in the folder `folder` with openat(`flags`, `mode`) and
// records it as one to remove on such a signal, as one step the handler sees whole: the
// descriptor, and `slot` the record's, or -1 (errno set; ENFILE when the record is full).
// Any thread.
int OpenPendingTemporary(int folder, const std::string& name, int flags, mode_t mode, int* slot);
// Removes the file of `slot` (when `unlink`) and its record, as one step. Any thread.
void DropPendingTemporary(int slot, bool unlink);
// Renames the file of `slot` to `to` in the same folder and clears its record, as one
// step: the rename's result (0, or -1 with errno set). Any thread.
int RenamePendingTemporary(int slot, const std::string& to);

// Holds back, in the calling thread, the signals that RemoveTemporaryFilesOnSignals
// handles, while it lives. Threads started meanwhile start with them held. Any thread.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t fOld;
};

}  // namespace lumvex
