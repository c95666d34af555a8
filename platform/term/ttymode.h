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
#pragma once

#include <cstdint>
#include <string>

namespace lumvex::kit::term {

enum Notice : uint32_t {
  kResized = 1,    // SIGWINCH
  kStopAsked = 2,  // SIGTSTP
  kContinued = 4,  // SIGCONT
};

// One per process: the handlers have no object to reach. Enter() and Leave() belong to the
// display thread; the rest is safe anywhere.
class TerminalMode {
 public:
  // `terminal` is the terminal's descriptor, written and set; `wake` the write end of the
  // display's wake-up pipe.
  TerminalMode(int terminal, int wake);
  ~TerminalMode();
  TerminalMode(const TerminalMode&) = delete;
  TerminalMode& operator=(const TerminalMode&) = delete;

  // Takes the terminal; false when its modes cannot be read.
  bool Enter();
  // Gives it back; nothing when it is not entered.
  void Leave();
  bool Entered() const { return fEntered; }
  // Sets raw input and the screen's modes again, in case the shell changed them while the
  // process was stopped.
  void Reassert();
  // Leaves the terminal, stops the process as SIGTSTP by default does, and takes the
  // terminal again once the process is continued.
  void Suspend();

  // The notices since the last call.
  static uint32_t TakeNotices();
  // Columns and rows of the terminal, 80 x 24 when it does not say.
  void Size(int32_t* columns, int32_t* rows) const;
  // Writes a picture; false when the terminal has gone. Pictures go through a descriptor of
  // their own, which a handler that gives the terminal back points at /dev/null, so that
  // nothing drawn after the hand-back reaches the screen while the process ends.
  bool Write(const std::string& picture);

 private:
  int fTerminal;
  int fPictures;
  int fNull;
  bool fEntered = false;
};

}  // namespace lumvex::kit::term
