// The standard descriptors of a program started with some of them closed.
#pragma once

namespace lumvex {

// Makes descriptors 0, 1 and 2 taken, each that is closed by /dev/null, opened so that
// the program's use of it still fails as on the closed descriptor (EBADF): standard input
// for writing only, standard output and error for reading only. Otherwise the next pipe,
// socket or file the program opened would get the number, and what the program writes to
// standard output or error would go into it. The main thread, first thing, before any
// other descriptor is opened.
void TakeClosedStandardDescriptors();

// Whether `fd` is a standard descriptor that TakeClosedStandardDescriptors() found closed
// and holds: a path that names it (/dev/stdout, /proc/self/fd/1) names a closed
// descriptor, not the placeholder's /dev/null. Any thread.
bool HeldClosed(int fd);

}  // namespace lumvex
