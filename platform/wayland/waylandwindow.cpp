// Windows: their xdg-shell roles, titles, sizes and ends.
#include <algorithm>

#include "waylanddisplay.h"

namespace lumvex::kit::wayland {
namespace {

void OnSurfaceConfigure(void* data, xdg_surface* surface, uint32_t serial) {
  xdg_surface_ack_configure(surface, serial);
  auto& w = *static_cast<WaylandWindow*>(data);
  w.display->Configured(w);
}
const xdg_surface_listener kSurfaceListener = {OnSurfaceConfigure};

// A size that the window must keep exactly: the compositor lays it out.
bool HoldsSize(const wl_array* states) {
  const auto* begin = static_cast<const uint32_t*>(states->data);
  const auto* end = begin + states->size / sizeof(uint32_t);
  return std::any_of(begin, end, [](uint32_t s) {
    return s == XDG_TOPLEVEL_STATE_FULLSCREEN || s == XDG_TOPLEVEL_STATE_MAXIMIZED;
  });
}

void OnToplevelConfigure(void* data, xdg_toplevel*, int32_t width, int32_t height,
                         wl_array* states) {
  auto& w = *static_cast<WaylandWindow*>(data);
  w.offeredWidth = width;
  w.offeredHeight = height;
  w.offeredFixed = HoldsSize(states);
}
void OnToplevelClose(void* data, xdg_toplevel*) {
  auto& w = *static_cast<WaylandWindow*>(data);
  w.display->CloseRequested(w);
}
// Events of later versions than the one bound: never sent.
void OnBounds(void*, xdg_toplevel*, int32_t, int32_t) {}
void OnCapabilities(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener kToplevelListener = {OnToplevelConfigure, OnToplevelClose, OnBounds,
                                                 OnCapabilities};

}  // namespace

void WaylandDisplay::Apply(WaylandWindow& w) {
  if (w.destroy) {
    Close(w);
    Erase(&w);
    return;
  }
  ApplySize(w);
  ApplyFullScreen(w);
  // A Wayland surface appears with its first picture: it is made when it is to be shown.
  if (w.show && !w.Opened()) Open(w);
  FollowDecorationMode(w);
  ApplyTitle(w);
  if (!w.Opened()) return;
  UpdateScale(w);
  Present(w);
  NoteDeadline(w);
}

// A title goes with a picture, or alone while the window waits for none: the compositor
// shows it no sooner, and decorations that libdecor draws are drawn anew for each title.
void WaylandDisplay::ApplyTitle(WaylandWindow& w) {
  if (!w.Opened() || w.framePending || w.newTitle == w.shownTitle) return;
  if (w.frame != nullptr) {
    libdecor_frame_set_title(w.frame, w.newTitle.c_str());
  } else {
    xdg_toplevel_set_title(w.toplevel, w.newTitle.c_str());
  }
  w.shownTitle = w.newTitle;
}

// The window takes a size asked for at once, unless the compositor holds it at its own.
// A window not yet configured learns whether it does first.
void WaylandDisplay::ApplySize(WaylandWindow& w) {
  if (w.width == 0) {
    // The kit already knows the size it asked for: only a clamped one is news to it.
    w.width = w.setup.width;
    w.height = w.setup.height;
    w.wantedWidth = std::clamp(w.setup.width, MinWidth(), kMaxExtent);
    w.wantedHeight = std::clamp(w.setup.height, 1, kMaxExtent);
    SetSize(w, w.wantedWidth, w.wantedHeight);
  }
  if (!w.resize) return;
  w.wantedWidth = std::clamp(w.newWidth, MinWidth(), kMaxExtent);
  w.wantedHeight = std::clamp(w.newHeight, 1, kMaxExtent);
  if (w.fixed) {
    SetSize(w, w.width, w.height);
  } else {
    SetSize(w, w.wantedWidth, w.wantedHeight);
  }
}

void WaylandDisplay::ApplyFullScreen(WaylandWindow& w) {
  if (!w.refill) return;
  if (!w.Opened()) {
    w.fullScreenAtStart = w.newFullScreen;
  } else if (w.frame != nullptr) {
    if (w.newFullScreen) {
      libdecor_frame_set_fullscreen(w.frame, nullptr);
    } else {
      libdecor_frame_unset_fullscreen(w.frame);
    }
  } else if (w.newFullScreen) {
    xdg_toplevel_set_fullscreen(w.toplevel, nullptr);
  } else {
    xdg_toplevel_unset_fullscreen(w.toplevel);
  }
}

int32_t WaylandDisplay::MinWidth() const { return fDecor != nullptr ? kTitleBarWidth : 1; }

// The kit's listener hears every size the window takes, and the window is drawn anew.
void WaylandDisplay::SetSize(WaylandWindow& w, int32_t width, int32_t height) {
  const bool same = width == w.width && height == w.height;
  w.width = width;
  w.height = height;
  if (!same) {
    w.redraw = true;
    ++w.sizes;
  }
  std::lock_guard guard(fMutex);
  if (w.listener != nullptr && (!same || w.resize)) w.listener->DisplayResized(width, height);
}

void WaylandDisplay::Open(WaylandWindow& w) {
  w.surface = wl_compositor_create_surface(fCompositor);
  FollowScale(w);
  w.shownTitle = w.newTitle;
  if (fDecor != nullptr) {
    OpenDecorated(w);
  } else {
    OpenPlain(w);
  }
}

// The first commit, without a picture, asks the compositor for the window's first
// configure; the first picture follows it.
void WaylandDisplay::OpenPlain(WaylandWindow& w) {
  w.xdgSurface = xdg_wm_base_get_xdg_surface(fWmBase, w.surface);
  xdg_surface_add_listener(w.xdgSurface, &kSurfaceListener, &w);
  w.toplevel = xdg_surface_get_toplevel(w.xdgSurface);
  xdg_toplevel_add_listener(w.toplevel, &kToplevelListener, &w);
  xdg_toplevel_set_title(w.toplevel, w.shownTitle.c_str());
  xdg_toplevel_set_app_id(w.toplevel, program_invocation_short_name);
  xdg_toplevel_set_max_size(w.toplevel, kMaxExtent, kMaxExtent);
  if (fDecorationManager != nullptr) {
    w.decoration =
        zxdg_decoration_manager_v1_get_toplevel_decoration(fDecorationManager, w.toplevel);
    zxdg_toplevel_decoration_v1_add_listener(w.decoration, DecorationListener(), &w);
    zxdg_toplevel_decoration_v1_set_mode(w.decoration,
                                         ZXDG_TOPLEVEL_DECORATION_V1_MODE_SERVER_SIDE);
  }
  if (w.fullScreenAtStart) xdg_toplevel_set_fullscreen(w.toplevel, nullptr);
  wl_surface_commit(w.surface);
}

// The end of a configure sequence: the window takes the compositor's size, or its own
// where the compositor leaves the choice to it.
void WaylandDisplay::Configured(WaylandWindow& w) {
  const bool first = !w.configured;
  w.configured = true;
  w.fixed = w.offeredFixed;
  const bool offered = w.offeredWidth > 0 && w.offeredHeight > 0;
  const int32_t width = offered ? std::min(w.offeredWidth, kMaxExtent) : w.wantedWidth;
  const int32_t height = offered ? std::min(w.offeredHeight, kMaxExtent) : w.wantedHeight;
  // A size the user chose by hand stays the window's own once the compositor lets go.
  if (offered && !w.fixed) {
    w.wantedWidth = width;
    w.wantedHeight = height;
  }
  const uint64_t sizes = w.sizes;
  SetSize(w, width, height);
  if (first) w.redraw = true;
  // The compositor that asks is there, and waits for the answer.
  if (first || w.sizes != sizes) {
    w.answerDue = true;
    w.unanswered = false;
  }
}

void WaylandDisplay::CloseRequested(WaylandWindow& w) {
  std::lock_guard guard(fMutex);
  if (w.listener != nullptr) w.listener->DisplayCloseRequested();
}

void WaylandDisplay::Close(WaylandWindow& w) {
  LoseKeyboardFocus(w);
  CountFrameDone(w);
  w.inFlight.clear();
  w.framePending = false;
  w.buffers.clear();
  if (w.frame != nullptr) libdecor_frame_unref(w.frame);
  if (w.decoration != nullptr) zxdg_toplevel_decoration_v1_destroy(w.decoration);
  if (w.toplevel != nullptr) xdg_toplevel_destroy(w.toplevel);
  if (w.xdgSurface != nullptr) xdg_surface_destroy(w.xdgSurface);
  if (w.viewport != nullptr) wp_viewport_destroy(w.viewport);
  if (w.fractionalScale != nullptr) wp_fractional_scale_v1_destroy(w.fractionalScale);
  if (w.surface != nullptr) wl_surface_destroy(w.surface);
  w.frame = nullptr;
  w.decoration = nullptr;
  w.toplevel = nullptr;
  w.xdgSurface = nullptr;
  w.viewport = nullptr;
  w.fractionalScale = nullptr;
  w.surface = nullptr;
}

}  // namespace lumvex::kit::wayland
