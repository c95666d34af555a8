// The display backends this build links, each in a folder of its own; OpenDisplay()
// (kit/display.cpp) is the one place that chooses between them.
#pragma once

#include <memory>
#include <string>

#include "kit/display.h"

namespace lumvex::kit {

// The desktop's display through SDL2 (platform/sdl/). When it fails, *unreachable (if
// given) tells whether that is because no display is reachable at all, as opposed to one
// that SDL_VIDEODRIVER names failing.
std::unique_ptr<Display> OpenSdlDisplay(std::string* error, bool* unreachable);

// The environment variable's value, or null where it is unset or empty: an empty setting
// counts as none for every backend. Any thread.
const char* Setting(const char* name);

// A Wayland compositor, as a client of its own (platform/wayland/). When it fails,
// *unreachable (if given) tells whether that is because no compositor answered. Any
// thread, as OpenDisplay(); the display then has a thread of its own.
std::unique_ptr<Display> OpenWaylandDisplay(std::string* error, bool* unreachable);
// Whether the desktop is a Wayland compositor to which the program should speak natively:
// SDL_VIDEODRIVER asks for "wayland", or, with that unset, WAYLAND_DISPLAY is set and
// DISPLAY (an X server, Xwayland included) is not. Any thread.
bool WaylandDesktop();

// The text terminal on standard output (platform/term/).
std::unique_ptr<Display> OpenTerminalDisplay(std::string* error);
// Whether the terminal can stand in for a missing desktop: standard output is a terminal
// and TERM names one that can do more than print lines.
bool TerminalDisplaySuits();

}  // namespace lumvex::kit
