// What the SDL backend does about Xlib's errors when SDL shows its windows on X11.
#pragma once

namespace lumvex::kit {

// The display thread, before SDL's video starts. Replaces Xlib's process-wide handlers:
// a lost connection, on whichever thread meets it, writes one line to standard error and
// ends the process with status 1 at once; a failed request (about a window the desktop
// has already destroyed, say) is ignored.
void HandleXlibErrors();

}  // namespace lumvex::kit
