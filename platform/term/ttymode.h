// The terminal as the display holds it while a window is shown: the alternate screen, no
// cursor, no line wrap, raw input. Whatever way the process leaves, the terminal is given
// back as it was: Leave() on the orderly paths, and on the signals that end a process
// (SIGHUP, a crash, ...) a handler that puts it back before the signal takes its course.
// SIGINT and SIGTERM are the kit's orderly quit and end in Leave().
//
// States: Left --Enter--> Entered --Leave--> Left
//         Entered --a signal that ends the process--> (restored; the process ends)
//
// Signals the display acts on (terminal resized, stop asked, continued) only set a flag
// and write a byte to the display's wake-up pipe; TakeNotices() collects them.
//
// Nothing here waits on the terminal without a deadline: a terminal that stops reading (a
// stalled link, a paused terminal emulator) must not hold up the process. The display
// sends its bytes as the terminal takes them, and the hand-back waits at most a second.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace lumvex::kit::term {

enum Notice : uint32_t {
  kResized = 1,    // SIGWINCH
  kStopAsked = 2,  // SIGTSTP
  kContinued = 4,  // SIGCONT
};

// One per process: the handlers have no object to reach. Enter(), Leave(), Reassert(),
// Suspend() and Send() belong to the display thread; the rest is safe anywhere.
class TerminalMode {
 public:
  // `terminal` is the terminal's descriptor, written and set; `wake` the write end of the
  // display's wake-up pipe.
  TerminalMode(int terminal, int wake);
  ~TerminalMode();
  TerminalMode(const TerminalMode&) = delete;
  TerminalMode& operator=(const TerminalMode&) = delete;

  // Takes the terminal; false when its modes cannot be read. Appends to `out` what the
  // terminal is to be sent before anything else.
  bool Enter(std::string& out);
  // Gives it back; nothing when it is not entered. A terminal that does not take the
  // sequence that restores its screen within a second is left as it is.
  void Leave();
  bool Entered() const { return fEntered; }
  // Sets raw input again and appends to `out` the screen's modes, in case the shell
  // changed them while the process was stopped.
  void Reassert(std::string& out);
  // Leaves the terminal, stops the process as SIGTSTP by default does, and takes the
  // terminal again once the process is continued, appending to `out` as Enter() does.
  void Suspend(std::string& out);

  // The notices since the last call.
  static uint32_t TakeNotices();
  // Columns and rows of the terminal, 80 x 24 when it does not say.
  void Size(int32_t* columns, int32_t* rows) const;
  // Writes as much of `data` as the terminal takes at once, without waiting: the count of
  // bytes it took (0 when it has no room), or -1 when it has gone. Pictures go through a
  // descriptor of their own, which a handler that gives the terminal back points at
  // /dev/null, so that nothing drawn after the hand-back reaches the screen while the
  // process ends.
  ssize_t Send(const char* data, size_t size);
  // The descriptor Send() writes to, for poll() to say when the terminal has room again.
  int Output() const { return fPictures; }

 private:
  int fTerminal;
  // The hand-back's descriptor shares its description with the shell's (set before fOwn).
  bool fShared = false;
  // The terminal, non-blocking, for the hand-back: opened again, or else the shared one.
  int fOwn;
  int fPictures;
  int fNull;
  bool fEntered = false;
};

}  // namespace lumvex::kit::term
