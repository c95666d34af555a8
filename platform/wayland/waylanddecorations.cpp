// Decorations that libdecor draws, where the compositor draws none of its own.
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "waylanddisplay.h"

namespace lumvex::kit::wayland {

namespace {

// A name libdecor takes for a plugin's: one ending in ".so" after its last dot.
bool PluginName(const char* name) {
  const char* dot = std::strrchr(name, '.');
  return dot != nullptr && std::strcmp(dot, ".so") == 0;
}

bool PluginIn(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(dir)) found = found || PluginName(entry->d_name);
  closedir(dir);
  return found;
}

}  // namespace

// The folders as libdecor reads them: LIBDECOR_PLUGIN_DIR when it is set, even empty (no
// folder at all), else the one it was built with; a list separated by colons, whose
// empty items it skips.
bool DecorationPluginInstalled() {
  const char* set = std::getenv("LIBDECOR_PLUGIN_DIR");
  const std::string folders = set != nullptr ? set : LUMVEX_LIBDECOR_PLUGIN_DIR;
  size_t start = 0;
  while (start <= folders.size()) {
    const size_t end = std::min(folders.find(':', start), folders.size());
    if (end > start && PluginIn(folders.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

namespace {

void OnDecoratedConfigure(libdecor_frame*, libdecor_configuration* configuration, void* data) {
  auto& w = *static_cast<WaylandWindow*>(data);
  w.display->DecoratedConfigure(w, configuration);
}
void OnDecoratedClose(libdecor_frame*, void* data) {
  auto& w = *static_cast<WaylandWindow*>(data);
  w.display->CloseRequested(w);
}
void OnDecoratedCommit(libdecor_frame*, void* data) {
  wl_surface_commit(static_cast<WaylandWindow*>(data)->surface);
}
void OnDismissPopup(libdecor_frame*, const char*, void*) {}
// libdecor's tables end in reserved slots, left empty.
libdecor_frame_interface* FrameInterface() {
  static libdecor_frame_interface table = [] {
    libdecor_frame_interface t{};
    t.configure = OnDecoratedConfigure;
    t.close = OnDecoratedClose;
    t.commit = OnDecoratedCommit;
    t.dismiss_popup = OnDismissPopup;
    return t;
  }();
  return &table;
}

void OnDecorError(libdecor*, libdecor_error, const char*) {}

void OnDecorationMode(void* data, zxdg_toplevel_decoration_v1*, uint32_t mode) {
  static_cast<WaylandWindow*>(data)->clientSide =
      mode == ZXDG_TOPLEVEL_DECORATION_V1_MODE_CLIENT_SIDE;
}
const zxdg_toplevel_decoration_v1_listener kDecorationListener = {OnDecorationMode};

}  // namespace

// libdecor reports only faults of its own use, which this backend does not make; the
// connection's loss reaches the display thread through the socket.
libdecor_interface* DecorInterface() {
  static libdecor_interface table = [] {
    libdecor_interface t{};
    t.error = OnDecorError;
    return t;
  }();
  return &table;
}

const zxdg_toplevel_decoration_v1_listener* DecorationListener() { return &kDecorationListener; }

// A compositor that offers decorations of its own may still leave them to the client: the
// window is then opened again, libdecor's, before its first picture where it can be. The
// size it takes (and where the kit hears it) is the one it would have opened with.
void WaylandDisplay::FollowDecorationMode(WaylandWindow& w) {
  if (w.decoration == nullptr || !w.clientSide) return;
  w.clientSide = false;
  // TODO: libdecor started here has not heard the compositor's globals yet, as the start's
  // roundtrip makes sure of; a roundtrip inside this event's dispatch would nest it.
  if (!StartDecor("leaves window decorations to the client")) return;
  Close(w);
  w.configured = false;
  w.redraw = true;
  w.bufferScale = 1;
  w.destinationWidth = w.destinationHeight = 0;
  w.outputs.clear();
  w.offeredWidth = w.offeredHeight = 0;
  w.offeredFixed = w.fixed = false;
  w.wantedWidth = std::max(w.wantedWidth, MinWidth());
  SetSize(w, w.wantedWidth, w.wantedHeight);
  Open(w);
}

void WaylandDisplay::OpenDecorated(WaylandWindow& w) {
  w.frame = libdecor_decorate(fDecor, w.surface, FrameInterface(), &w);
  libdecor_frame_set_title(w.frame, w.shownTitle.c_str());
  libdecor_frame_set_app_id(w.frame, program_invocation_short_name);
  libdecor_frame_set_max_content_size(w.frame, kMaxExtent, kMaxExtent);
  libdecor_frame_set_min_content_size(w.frame, kTitleBarWidth, 1);
  if (w.fullScreenAtStart) libdecor_frame_set_fullscreen(w.frame, nullptr);
  libdecor_frame_map(w.frame);
}

void WaylandDisplay::DecoratedConfigure(WaylandWindow& w, libdecor_configuration* configuration) {
  int width = 0, height = 0;
  libdecor_window_state state = LIBDECOR_WINDOW_STATE_NONE;
  const bool offered =
      libdecor_configuration_get_content_size(configuration, w.frame, &width, &height);
  libdecor_configuration_get_window_state(configuration, &state);
  w.offeredWidth = offered ? width : 0;
  w.offeredHeight = offered ? height : 0;
  w.offeredFixed =
      (state & (LIBDECOR_WINDOW_STATE_FULLSCREEN | LIBDECOR_WINDOW_STATE_MAXIMIZED)) != 0;
  Configured(w);
  libdecor_state* taken = libdecor_state_new(w.width, w.height);
  libdecor_frame_commit(w.frame, taken, configuration);
  libdecor_state_free(taken);
}

}  // namespace lumvex::kit::wayland
