// The signals whose default action ends a program, and what every program does about
// them: a temporary file being written is removed before the signal ends the process, so
// that an interrupted run leaves no partial file behind.
//
// The record that the handler reads is kept consistent by holding the signals in the
// thread that changes it. A program of several threads starts its other threads with the
// signals held (SignalsHeld), so that the handler only ever runs on that one thread.
#pragma once

#include <signal.h>

#include <string>

namespace lumvex {

// Makes each catchable signal whose default ends the process remove the file being
// written and then end the process by that signal. Signals that are ignored when it is
// called stay ignored, as nohup and shells expect. Main thread, before any output is
// opened.
void RemoveTemporaryFilesOnSignals();

// Records the temporary file named `name` in the folder `folder` as the one to remove on
// such a signal; a negative folder clears the record. The caller holds the signals.
void SetPendingTemporary(int folder, const std::string& name);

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
