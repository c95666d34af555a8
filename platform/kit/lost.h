// The end of a process whose display is gone from under it, or never came.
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
// The thread that runs the last words of AtDisplayLoss(): why the display was lost, as the
// line on standard error says it, without the program's name; empty before
// EndForLostDisplay().
const char* WhyDisplayWasLost();

// The main thread, once, before the application is made. What the program writes last when
// no display can be opened, such as the files a run promises at every end:
// `last(context, display, why)` runs on the main thread after the line saying why, just
// before the process ends with status 1. `display` is the kind of display that was being
// opened (kit/display.h, DisplayKindBeingOpened()), empty when unknown, and `why` the line
// without the program's name. The display's libraries may still be busy on another thread
// then: it must not call into them. `context` must live to the process's end.
void AtNoDisplay(void (*last)(void* context, const char* display, const char* why), void* context);
// The main thread, as the application gives up on opening the display: runs what
// AtNoDisplay() registered, if anything.
void SayLastWordsWithoutDisplay(const char* display, const char* why);

}  // namespace lumvex::kit
