/*
 * Adds visibility events to what SDL's own X connection selects for a window, then reads them back
 * out of SDL_SYSWMEVENT, which SDL delivers only while that event type is enabled.
 */
#include "xvisibility.h"

#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>

namespace lumvex::kit {

void WatchVisibility(SDL_Window* window) {
  SDL_SysWMinfo info;
  // SDL checks this version before filling the struct, so it must be set first.
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
  XWindowAttributes attributes{};
  // A round trip, once a window: the events SDL selected are kept, and this one added.
  if (XGetWindowAttributes(info.info.x11.display, info.info.x11.window, &attributes) == 0) return;
  XSelectInput(info.info.x11.display, info.info.x11.window,
               attributes.your_event_mask | VisibilityChangeMask);
}

std::optional<bool> FullyObscured(const SDL_Event& event, unsigned long xwindow) {
  if (event.type != SDL_SYSWMEVENT || event.syswm.msg == nullptr ||
      event.syswm.msg->subsystem != SDL_SYSWM_X11) {
    return std::nullopt;
  }
  const XEvent& x = event.syswm.msg->msg.x11.event;
  if (x.type != VisibilityNotify || x.xvisibility.window != xwindow) return std::nullopt;
  // Partially obscured gives false, as unobscured does.
  return x.xvisibility.state == VisibilityFullyObscured;
}

}  // namespace lumvex::kit
