// A tmux server of a test's own, the terminal lumvex meets when it runs in one, and the
// looks at it that tmux's own commands give: what the pane shows, its title and modes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "xserver.h"

namespace lumvex::test {

// A server on a socket in a fresh temporary folder, set up by a configuration file of the
// test's own, with one detached session whose only pane runs `command` under /bin/sh in
// that folder. The server knows of no display, so neither does anything in the pane. Every
// byte that the command writes to the terminal is kept, from its very first, in the
// folder's file "recording". The destructor ends whatever still runs in the pane, then the
// server, and removes the folder.
class Tmux {
 public:
  Tmux(int columns, int rows, const std::string& command);
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  bool Started() const { return fServer > 0; }
  // The server's process id, for a test that stops it.
  pid_t Server() const { return fServer; }
  // Where the pane's command runs; a test's files live here.
  const std::string& Folder() const { return fFolder; }

  // tmux with `args` on this server: what it writes on standard output, or nothing when it
  // fails.
  std::optional<std::string> Run(const std::vector<std::string>& args);
  // `format` ("#{pane_title}", "#{pane_dead}" ...) expanded for the pane, without the
  // line's end.
  std::string Format(const std::string& format);
  int Number(const std::string& format);
  // The pane's screen, one line a row, with the colours as SGR escapes and every written
  // cell, trailing spaces included.
  std::string Capture();
  // Keys as send-keys names them: "q", "Escape", "C-c".
  void SendKeys(const std::string& keys);
  void Resize(int columns, int rows);

 private:
  std::string fFolder, fSocket, fConfig;
  pid_t fServer = -1, fPane = -1;
};

// A terminal of the test's own (a pseudo-terminal), of `columns` x `rows` cells, that reads
// what is written to it only when asked: left unread it stalls its writers, as a stalled
// link does.
class StalledTerminal {
 public:
  StalledTerminal(int columns, int rows);
  ~StalledTerminal();
  StalledTerminal(const StalledTerminal&) = delete;
  StalledTerminal& operator=(const StalledTerminal&) = delete;

  // The terminal's device, for a program to write to; empty when it could not be made.
  const std::string& Path() const { return fPath; }
  // Reads what is written until `text` has come; false when it does not within `timeout`.
  bool ReadUntil(const std::string& text, Clock::duration timeout);

 private:
  int fMaster = -1;
  std::string fPath;
};

// A recording of what a pane's program sent, read as it grows, and what it says of the
// synchronized updates (CSI ? 2026 h ... CSI ? 2026 l) in which each picture is sent.
class Recording {
 public:
  explicit Recording(std::string path) : fPath(std::move(path)) {}

  // Reads what was added since; the size of the whole once it stays the same a moment
  // (tmux hands the bytes on a little after it takes them in).
  size_t Settle();
  // Whether the bytes read so far end inside an update: a terminal that honours the mode
  // still shows the picture before it.
  bool InUpdate() const { return fInUpdate; }

 private:
  void Take(const std::string& bytes);

  std::string fPath;
  size_t fRead = 0;
  std::string fTail;  // the last bytes, where a marker may be cut off
  bool fInUpdate = false;
};

// The parts of `stream` (a recording) that draw cells (half blocks, 24-bit colours) but lie
// outside every synchronized update, and updates begun inside another or never ended, each
// marked with its offset; empty when every picture is wrapped in an update of its own.
std::vector<std::string> DrawingOutsideUpdates(const std::string& stream);

// The variables through which a program finds a display.
const std::vector<std::string>& DisplayVariables();

// The state letter of process `pid` as /proc gives it ('R', 'S', 'T', 'Z' ...), or 0 when
// there is no such process.
char StateOf(pid_t pid);

// The picture that a capture of a pane of `columns` x `rows` cells shows, `columns` x
// 2 `rows` pixels, each cell two pixels above one another: an upper half block with the top
// one in its foreground and the bottom one in its background, or a space in the background
// colour, or a full block in the foreground colour, all in 24-bit colours. Nothing when any
// cell is otherwise, or has a colour it needs left at the terminal's default.
std::optional<Picture> DecodePicture(const std::string& capture, int columns, int rows);

}  // namespace lumvex::test
