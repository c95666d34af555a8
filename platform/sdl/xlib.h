// What the SDL backend does through Xlib itself when SDL shows its windows on X11: Xlib's
// error handlers, and the few things about a window that SDL does not do. Kept apart from
// the backend because Xlib's headers define names (Display, Window, None, Bool) that clash
// with the kit's.
#pragma once

#include <SDL2/SDL.h>

#include <string>

namespace lumvex::kit {

// The display thread, before SDL's video starts. Replaces Xlib's process-wide handlers:
// a lost connection, on whichever thread meets it, writes one line to standard error and
// ends the process with status 1 at once; a failed request is never fatal, and one that
// failed because a window is gone is noted for WindowFailed().
void HandleXlibErrors();

// The display thread, before SDL's video starts. Whether DISPLAY names a screen other than
// the server's first ("host:0.1").
bool DisplayNamesALaterScreen();

// The display thread. The X window that shows `window`, or 0 when SDL does not show it on
// X11.
unsigned long XWindowOf(SDL_Window* window);

// The display thread, before the window is first shown. Asks a window manager to put the
// content area, not the frame it adds around it, at the position the window was created
// at (static gravity in the size hints). Without a window manager nothing changes.
void PlaceContentNotFrame(SDL_Window* window);

// The display thread. Asks the X server to map the window, as SDL_ShowWindow() does, but
// without waiting for the map: under a window manager the map becomes a request to the
// manager, which may map the window late or never (see ShowWindow() in sdldisplay.cpp).
// SDL takes the window for shown once the server says it is mapped.
void RequestMap(SDL_Window* window);

// The display thread. Whether a window manager has taken the window in (WM_STATE on it):
// from then on whether and when it is mapped is the manager's choice.
bool ManagerHasTaken(SDL_Window* window);

// The display thread. The descriptor of the X connection behind `window`, or -1 when SDL
// does not show it on X11.
int XConnectionOf(SDL_Window* window);

// The display thread. Whether events wait in Xlib's queue of the connection behind
// `window`: read from the server by calls that waited for a reply, they leave nothing on
// the descriptor to wake a poll(). Sends what Xlib holds for the server, and reads what
// the server has sent, without waiting.
bool XEventsWaiting(SDL_Window* window);

// The display thread, with an event of SDL's about an X event: the X window that the event
// says is destroyed, or 0.
unsigned long DestroyedXWindow(const SDL_Event& event);

// The display thread, with an event of SDL's about an X event: the X window that the event
// says a window manager has taken in (WM_STATE set on it, as each manager that starts or
// takes over does), or 0. Not its reparenting: SDL drops the ReparentNotify of a window
// reparented while mapped, as a manager that starts after the window does.
unsigned long TakenInXWindow(const SDL_Event& event);

// The display thread. Asks the window manager, through the root window, to make the
// window full screen (_NET_WM_STATE), as SDL does once when it first sees the window
// mapped: a manager that starts later takes the window in without that request, and SDL,
// taking the window for full screen already, does not ask again. Without a manager the
// request reaches nobody. Nothing for a window SDL does not show on X11.
void RequestFullScreen(SDL_Window* window);

// The display thread, with `window` destroyed by another program, before SDL destroys it
// in turn. Keeps SDL_DestroyWindow from waiting for ever for the server to unmap it.
void EndWaitForUnmap(SDL_Window* window);

// The display thread, after SDL's video has started on X11. The id ("0x…") of a visual
// with 8-bit channels for SDL to make windows with, where SDL has no pixel format for the
// screen's own (10-bit colour: depth 30); "" where it needs none or the server has none.
std::string DrawableVisual();

// Any thread. Whether one of the latest requests that failed because the server knows no
// such window (or drawable) was about X window `xwindow`.
bool WindowFailed(unsigned long xwindow);

// The display thread. What the X server's window says about why SDL cannot draw in it (its
// colour depth), or "" when it is no X window.
std::string WhyNotDrawable(SDL_Window* window);

}  // namespace lumvex::kit
