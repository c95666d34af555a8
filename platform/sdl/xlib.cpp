// Xlib's default handlers print several lines and call exit() on whichever thread met the
// error, which runs the process's destructors and exit handlers while the window and
// render threads still run, and those handlers reach the dead connection again.
#include "xlib.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace lumvex::kit {
namespace {

// Appends `text` to the line being built in `line`, as far as it fits.
void Append(char* line, size_t size, const char* text) {
  const size_t used = std::strlen(line);
  std::strncat(line, text, size - used - 1);
}

// Xlib calls this from inside an SDL call, on the display thread or on a thread that posts
// a request (SDL_PushEvent writes to the X server to wake the display thread), and requires
// it not to return. Ending the process at once is sound: the program keeps no files or
// state that could be left half written, nothing is buffered (the line goes out with one
// write), the kernel reclaims the process's memory, threads and descriptors, and the X
// server frees what a dead client held. An orderly shut-down is not possible: every
// window's end goes through the display thread, and it may be the thread stuck here inside
// SDL with a connection that can only fail again.
int ConnectionLost(Display* display) {
  // The first thread to meet the lost connection reports it; any other waits here for the
  // end rather than return into Xlib, which would call exit().
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) {
    for (;;) pause();
  }
  char line[256] = "";
  Append(line, sizeof line, program_invocation_short_name);
  Append(line, sizeof line, ": lost the connection to the display server ");
  Append(line, sizeof line, DisplayString(display));
  Append(line, sizeof line, "\n");
  const ssize_t ignored = write(STDERR_FILENO, line, std::strlen(line));
  static_cast<void>(ignored);
  _exit(1);
}

// A request that failed leaves the connection usable; SDL carries on without its result.
int RequestFailed(Display*, XErrorEvent*) { return 0; }

}  // namespace

void HandleXlibErrors() {
  XSetIOErrorHandler(ConnectionLost);
  XSetErrorHandler(RequestFailed);
}

}  // namespace lumvex::kit
