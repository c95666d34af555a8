// The end of a process whose display is gone from under it.
#pragma once

#include <initializer_list>

namespace lumvex::kit {

// Writes "<program>: " and `parts` joined, as one line in one write to standard error,
// and ends the process with status 1 at once. For a backend whose display server,
// compositor or terminal is lost: nothing is left to show the windows on, and the thread
// that met the loss cannot return into a connection that can only fail again. Allocates
// nothing and takes no lock, so any thread may call it, also from inside a library's
// error handler. A line too long for 512 bytes is cut.
[[noreturn]] void EndForLostDisplay(std::initializer_list<const char*> parts);

}  // namespace lumvex::kit
