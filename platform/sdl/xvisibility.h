// Whether anything of a window SDL shows on X11 can be seen: the X server's visibility
// notices, which SDL neither asks for nor passes on as window events. Kept apart from the
// backend for Xlib's names, as xlib.h is.
#pragma once

#include <SDL2/SDL.h>

#include <optional>

namespace lumvex::kit {

// The display thread, once the window is made. Asks the server for the window's
// visibility notices (VisibilityChangeMask beside the events SDL asked for). Nothing for
// a window SDL does not show on X11.
void WatchVisibility(SDL_Window* window);

// The display thread, with an event of SDL's about an X event: for a visibility notice
// about X window `xwindow`, whether the window is now fully obscured; else nothing.
std::optional<bool> FullyObscured(const SDL_Event& event, unsigned long xwindow);

}  // namespace lumvex::kit
