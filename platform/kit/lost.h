// The end of a process whose display is gone from under it.
#pragma once

#include <initializer_list>

namespace lumvex::kit {

// Writes "<program>: " and `parts` joined, as one line in one write to standard error that
// waits no longer than the end's deadline allows (kit/ending.h), runs the program's last
// words (AtDisplayLoss()), and ends the process with status 1.
// For a backend whose display server, compositor or terminal is lost: nothing is left to
// show the windows on, and the thread that met the loss cannot return into a connection
// that can only fail again. Any thread may call it, also from inside a library's error
// handler; a second thread that calls it waits for the end. Takes no lock of its own; the
// line is built without allocating, and one too long for 512 bytes is cut.
[[noreturn]] void EndForLostDisplay(std::initializer_list<const char*> parts);

// The main thread, once, before the display can be lost. What the program writes last when
// its display is lost, such as a report's closing line: `last(context)` runs on the thread
// that met the loss, after the line naming it, just before the process ends. It may take
// only locks that no thread holds while it calls into the display, and `context` must
// outlive any display.
void AtDisplayLoss(void (*last)(void*), void* context);

}  // namespace lumvex::kit
