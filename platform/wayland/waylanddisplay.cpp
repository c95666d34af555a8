// The display on a Wayland compositor, as a client of its own. One thread, the display
// thread, makes every Wayland call; the kit's threads leave requests in each window's
// slots under one mutex and wake it through an eventfd, written only when nothing was
// pending. The display thread polls that eventfd beside the compositor's socket, so a
// wake-up costs the compositor nothing.
//
// Display thread states: Running --~WaylandDisplay--> Stopping --> Ended
//
// One pass of the display thread: wait for the compositor or a wake-up; handle the events
// that came; take the requests; map, retitle, size and close windows as asked; for each
// window whose content changed, draw it with the kit's Compositor into a shared-memory
// buffer and commit it. A window gets a new picture only once the compositor has shown
// the one before (its frame callback), so at most one per refresh of the output, and the
// compositor decides the pace: a window it does not show costs nothing.
//
// Window decorations: the compositor's own where it offers them (xdg-decoration); else
// libdecor's, where a libdecor plugin is installed to draw them. Without either the window
// has no title bar, and the display says so in one line when it opens.
#include <dirent.h>
#include <errno.h>
#include <libdecor.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/backends.h"
#include "kit/lost.h"
#include "kit/requests.h"
#include "xdg-decoration-unstable-v1-client.h"
#include "xdg-shell-client.h"

namespace lumvex::kit {
namespace {

// Buffers a window may hold at one size: one the compositor shows, one being drawn, and
// one for a compositor that keeps the shown one until the next is on screen.
constexpr size_t kMaxBuffers = 3;

// One picture's shared memory, handed to the compositor as a wl_buffer.
struct Buffer {
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() {
    if (buffer != nullptr) wl_buffer_destroy(buffer);
    if (pixels != nullptr) munmap(pixels, bytes);
  }

  wl_buffer* buffer = nullptr;
  uint32_t* pixels = nullptr;
  size_t bytes = 0;
  int32_t width = 0, height = 0;
  // The compositor may read it until it releases it.
  bool busy = false;
};

class WaylandDisplay;

// A window on the compositor beside its requests. The display thread's own.
class WaylandWindow final : public DisplayWindow {
 public:
  using DisplayWindow::DisplayWindow;

  WaylandDisplay* display = nullptr;
  wl_surface* surface = nullptr;
  // The plain way: xdg-shell's roles, with the compositor's decorations if it has them.
  xdg_surface* xdgSurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  zxdg_toplevel_decoration_v1* decoration = nullptr;
  // libdecor's way: it holds the roles and draws the decorations.
  libdecor_frame* frame = nullptr;

  bool configured = false;
  // The content area now, and the size the window takes where the compositor leaves the
  // choice to it (the first size, or the newest one asked for).
  int32_t width = 0, height = 0;
  int32_t wantedWidth = 0, wantedHeight = 0;
  // The compositor's newest size (0: ours to choose) and whether it holds the window at
  // that size (full screen, maximised), until the configure that ends the sequence.
  int32_t offeredWidth = 0, offeredHeight = 0;
  bool offeredFixed = false, fixed = false;
  bool fullScreenAtStart = false;

  bool redraw = true;
  wl_callback* frameCallback = nullptr;
  std::vector<std::unique_ptr<Buffer>> buffers;
  Scene scene;
  Compositor compositor;
  std::string shownTitle;

  bool Opened() const { return surface != nullptr; }
};
WaylandWindow& Way(DisplayWindow* w) { return static_cast<WaylandWindow&>(*w); }

// As with a lost X server: nothing is left to show the window on, and the compositor
// frees what the client held. An orderly end is not possible: every window's end goes
// through this thread, and its connection can only fail again.
[[noreturn]] void ConnectionLost(wl_display* display, const char* name) {
  const wl_interface* interface = nullptr;
  uint32_t id = 0;
  // A compositor that ends the connection over a fault of ours names the object.
  const bool named = wl_display_get_error(display) == EPROTO &&
                     wl_display_get_protocol_error(display, &interface, &id) != 0 &&
                     interface != nullptr;
  EndForLostDisplay({"lost the connection to the Wayland compositor ", name,
                     named ? " (protocol error on " : "", named ? interface->name : "",
                     named ? ")" : ""});
}

// Whether libdecor will find a plugin to draw decorations with. Without one it says so in
// two lines of its own on every start; asked first, it is not started at all.
bool DecorationPluginInstalled() {
  DIR* dir = opendir(LUMVEX_LIBDECOR_PLUGIN_DIR);
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > 3 && name.ends_with(".so")) found = true;
  }
  closedir(dir);
  return found;
}

class WaylandDisplay final : public RequestDisplay {
 public:
  WaylandDisplay() = default;
  ~WaylandDisplay() override;

  // Connects and starts the display thread.
  bool Start(std::string* error, bool* unreachable);

  std::string Name() const override { return "wayland"; }

  // Event handlers, on the display thread.
  void Global(wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
  void Configured(WaylandWindow& w);
  void CloseRequested(WaylandWindow& w);
  void DecoratedConfigure(WaylandWindow& w, libdecor_configuration* configuration);

 private:
  std::unique_ptr<DisplayWindow> NewWindow(const WindowSetup& setup,
                                           std::shared_ptr<BackingStore> store,
                                           DisplayListener* listener) override;
  void Poke() override;
  bool Connect(std::string* error, bool* unreachable);
  // Display thread.
  void Main();
  void Wait();
  void Dispatch();
  bool TakeRequests();
  void Apply(WaylandWindow& w);
  void ApplyTitle(WaylandWindow& w);
  void ApplySize(WaylandWindow& w);
  void ApplyFullScreen(WaylandWindow& w);
  void Open(WaylandWindow& w);
  void OpenPlain(WaylandWindow& w);
  void OpenDecorated(WaylandWindow& w);
  void Close(WaylandWindow& w);
  void SetSize(WaylandWindow& w, int32_t width, int32_t height);
  void Present(WaylandWindow& w);
  Buffer* FreeBuffer(WaylandWindow& w);
  std::unique_ptr<Buffer> NewBuffer(int32_t width, int32_t height);
  [[noreturn]] void Lost() { ConnectionLost(fDisplay, fName.c_str()); }

  bool fStopping = false;
  int fWake = -1;
  std::thread fThread;

  // Set before the display thread starts, then its own.
  std::string fName;
  wl_display* fDisplay = nullptr;
  wl_registry* fRegistry = nullptr;
  wl_compositor* fCompositor = nullptr;
  uint32_t fCompositorVersion = 0;
  wl_shm* fShm = nullptr;
  xdg_wm_base* fWmBase = nullptr;
  zxdg_decoration_manager_v1* fDecorationManager = nullptr;
  libdecor* fDecor = nullptr;
  bool fFlushPending = false;
  std::vector<DisplayWindow*> fPass;
};

// The listeners: each hands the event to the display or the window it was made for.

void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
              uint32_t version) {
  static_cast<WaylandDisplay*>(data)->Global(registry, name, interface, version);
}
void OnGlobalRemoved(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemoved};

void OnPing(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener kWmBaseListener = {OnPing};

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

void OnFrameDone(void* data, wl_callback* callback, uint32_t) {
  auto& w = *static_cast<WaylandWindow*>(data);
  wl_callback_destroy(callback);
  w.frameCallback = nullptr;
}
const wl_callback_listener kFrameListener = {OnFrameDone};

void OnRelease(void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; }
const wl_buffer_listener kBufferListener = {OnRelease};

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

// libdecor reports only faults of its own use, which this backend does not make; the
// connection's loss reaches the display thread through the socket.
void OnDecorError(libdecor*, libdecor_error, const char*) {}
libdecor_interface* DecorInterface() {
  static libdecor_interface table = [] {
    libdecor_interface t{};
    t.error = OnDecorError;
    return t;
  }();
  return &table;
}

WaylandDisplay::~WaylandDisplay() {
  {
    std::lock_guard guard(fMutex);
    fStopping = true;
    WakeLocked();
  }
  if (fThread.joinable()) fThread.join();
  if (fDecor != nullptr) libdecor_unref(fDecor);
  if (fDecorationManager != nullptr) zxdg_decoration_manager_v1_destroy(fDecorationManager);
  if (fWmBase != nullptr) xdg_wm_base_destroy(fWmBase);
  if (fShm != nullptr) wl_shm_destroy(fShm);
  if (fCompositor != nullptr) wl_compositor_destroy(fCompositor);
  if (fRegistry != nullptr) wl_registry_destroy(fRegistry);
  if (fDisplay != nullptr) wl_display_disconnect(fDisplay);
  if (fWake >= 0) close(fWake);
}

bool WaylandDisplay::Start(std::string* error, bool* unreachable) {
  if (!Connect(error, unreachable)) return false;
  fWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fWake < 0) {
    *error = std::string("cannot start the Wayland display: ") + std::strerror(errno);
    return false;
  }
  fThread = std::thread([this] { Main(); });
  return true;
}

bool WaylandDisplay::Connect(std::string* error, bool* unreachable) {
  const char* name = Setting("WAYLAND_DISPLAY");
  fName = name != nullptr ? name : "wayland-0";
  fDisplay = wl_display_connect(nullptr);
  if (fDisplay == nullptr) {
    *error = "cannot open a display: no Wayland compositor answers at " + fName + " (" +
             std::strerror(errno) + ")";
    if (unreachable != nullptr) *unreachable = true;
    return false;
  }
  fRegistry = wl_display_get_registry(fDisplay);
  wl_registry_add_listener(fRegistry, &kRegistryListener, this);
  if (wl_display_roundtrip(fDisplay) < 0) {
    *error = "lost the connection to the Wayland compositor " + fName + " at the start";
    return false;
  }
  if (fCompositor == nullptr || fShm == nullptr || fWmBase == nullptr) {
    *error = "the Wayland compositor " + fName +
             " lacks what windows need (wl_compositor, wl_shm, xdg_wm_base)";
    return false;
  }
  if (fDecorationManager == nullptr) {
    if (DecorationPluginInstalled()) {
      fDecor = libdecor_new(fDisplay, DecorInterface());
    } else {
      std::fprintf(stderr,
                   "%s: the Wayland compositor draws no window decorations and no libdecor "
                   "plugin is installed: the window has no title bar\n",
                   program_invocation_short_name);
    }
  }
  return true;
}

void WaylandDisplay::Global(wl_registry* registry, uint32_t name, const char* interface,
                            uint32_t version) {
  const auto bind = [&](const wl_interface* which, uint32_t most) {
    return wl_registry_bind(registry, name, which, std::min(version, most));
  };
  if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
    // Version 4 has damage in buffer coordinates.
    fCompositorVersion = std::min(version, 4u);
    fCompositor = static_cast<wl_compositor*>(bind(&wl_compositor_interface, 4));
  } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
    fShm = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
  } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
    fWmBase = static_cast<xdg_wm_base*>(bind(&xdg_wm_base_interface, 1));
    xdg_wm_base_add_listener(fWmBase, &kWmBaseListener, this);
  } else if (std::strcmp(interface, zxdg_decoration_manager_v1_interface.name) == 0) {
    fDecorationManager =
        static_cast<zxdg_decoration_manager_v1*>(bind(&zxdg_decoration_manager_v1_interface, 1));
  }
}

std::unique_ptr<DisplayWindow> WaylandDisplay::NewWindow(const WindowSetup& setup,
                                                         std::shared_ptr<BackingStore> store,
                                                         DisplayListener* listener) {
  auto w = std::make_unique<WaylandWindow>(setup, std::move(store), listener);
  w->display = this;
  return w;
}

void WaylandDisplay::Poke() {
  const uint64_t one = 1;
  const ssize_t ignored = write(fWake, &one, sizeof one);
  static_cast<void>(ignored);
}

void WaylandDisplay::Main() {
  for (;;) {
    Wait();
    Dispatch();
    if (!TakeRequests()) break;
    for (DisplayWindow* w : fPass) Apply(Way(w));
  }
  for (const auto& w : fWindows) Close(Way(w.get()));
  wl_display_flush(fDisplay);
}

// Until the compositor sends something or a request comes, with everything asked for so
// far sent. A socket the compositor has hung up on ends the process.
void WaylandDisplay::Wait() {
  while (wl_display_prepare_read(fDisplay) != 0) Dispatch();
  const int flushed = wl_display_flush(fDisplay);
  if (flushed < 0 && errno != EAGAIN) Lost();
  fFlushPending = flushed < 0;
  pollfd fds[2] = {{wl_display_get_fd(fDisplay), POLLIN, 0}, {fWake, POLLIN, 0}};
  // A full socket is written again as soon as it takes more.
  if (fFlushPending) fds[0].events |= POLLOUT;
  while (poll(fds, 2, -1) < 0) {
    if (errno != EINTR) {
      wl_display_cancel_read(fDisplay);
      return;
    }
  }
  if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
    if (wl_display_read_events(fDisplay) < 0) Lost();
  } else {
    wl_display_cancel_read(fDisplay);
  }
  if ((fds[1].revents & POLLIN) != 0) {
    uint64_t count = 0;
    const ssize_t ignored = read(fWake, &count, sizeof count);
    static_cast<void>(ignored);
  }
}

void WaylandDisplay::Dispatch() {
  if (wl_display_dispatch_pending(fDisplay) < 0) Lost();
}

bool WaylandDisplay::TakeRequests() {
  std::lock_guard guard(fMutex);
  TakeRequestsLocked(fPass);
  return !fStopping;
}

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
  ApplyTitle(w);
  if (w.Opened()) Present(w);
}

// A title goes with a picture, or alone while the window waits for none: the compositor
// shows it no sooner, and decorations that libdecor draws are drawn anew for each title.
void WaylandDisplay::ApplyTitle(WaylandWindow& w) {
  if (!w.Opened() || w.frameCallback != nullptr || w.newTitle == w.shownTitle) return;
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
    w.wantedWidth = std::clamp(w.setup.width, 1, kMaxExtent);
    w.wantedHeight = std::clamp(w.setup.height, 1, kMaxExtent);
    SetSize(w, w.wantedWidth, w.wantedHeight);
  }
  if (!w.resize) return;
  w.wantedWidth = std::clamp(w.newWidth, 1, kMaxExtent);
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

// The kit's listener hears every size the window takes, and the window is drawn anew.
void WaylandDisplay::SetSize(WaylandWindow& w, int32_t width, int32_t height) {
  const bool same = width == w.width && height == w.height;
  w.width = width;
  w.height = height;
  if (!same) w.redraw = true;
  std::lock_guard guard(fMutex);
  if (w.listener != nullptr && (!same || w.resize)) w.listener->DisplayResized(width, height);
}

void WaylandDisplay::Open(WaylandWindow& w) {
  w.surface = wl_compositor_create_surface(fCompositor);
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
    zxdg_toplevel_decoration_v1_set_mode(w.decoration,
                                         ZXDG_TOPLEVEL_DECORATION_V1_MODE_SERVER_SIDE);
  }
  if (w.fullScreenAtStart) xdg_toplevel_set_fullscreen(w.toplevel, nullptr);
  wl_surface_commit(w.surface);
}

void WaylandDisplay::OpenDecorated(WaylandWindow& w) {
  w.frame = libdecor_decorate(fDecor, w.surface, FrameInterface(), &w);
  libdecor_frame_set_title(w.frame, w.shownTitle.c_str());
  libdecor_frame_set_app_id(w.frame, program_invocation_short_name);
  libdecor_frame_set_max_content_size(w.frame, kMaxExtent, kMaxExtent);
  if (w.fullScreenAtStart) libdecor_frame_set_fullscreen(w.frame, nullptr);
  libdecor_frame_map(w.frame);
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
  SetSize(w, width, height);
  if (first) w.redraw = true;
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

void WaylandDisplay::CloseRequested(WaylandWindow& w) {
  std::lock_guard guard(fMutex);
  if (w.listener != nullptr) w.listener->DisplayCloseRequested();
}

void WaylandDisplay::Close(WaylandWindow& w) {
  if (w.frameCallback != nullptr) wl_callback_destroy(w.frameCallback);
  w.frameCallback = nullptr;
  w.buffers.clear();
  if (w.frame != nullptr) libdecor_frame_unref(w.frame);
  if (w.decoration != nullptr) zxdg_toplevel_decoration_v1_destroy(w.decoration);
  if (w.toplevel != nullptr) xdg_toplevel_destroy(w.toplevel);
  if (w.xdgSurface != nullptr) xdg_surface_destroy(w.xdgSurface);
  if (w.surface != nullptr) wl_surface_destroy(w.surface);
  w.frame = nullptr;
  w.decoration = nullptr;
  w.toplevel = nullptr;
  w.xdgSurface = nullptr;
  w.surface = nullptr;
}

// The newest content, once the compositor has shown the picture before and has a size for
// the window. Whatever came between two pictures is never drawn.
void WaylandDisplay::Present(WaylandWindow& w) {
  if (!w.configured || w.frameCallback != nullptr) return;
  if (!w.redraw && !w.newContent) return;
  const bool changed = TakeContent(w, w.scene);
  if (!changed && !w.redraw) return;
  Buffer* buffer = FreeBuffer(w);
  // Every buffer still with the compositor: its release brings the next pass.
  w.redraw = buffer == nullptr;
  if (buffer == nullptr) return;
  w.compositor.Draw(w.scene, Canvas{buffer->pixels, w.width, w.height, w.width});
  wl_surface_attach(w.surface, buffer->buffer, 0, 0);
  if (fCompositorVersion >= 4) {
    wl_surface_damage_buffer(w.surface, 0, 0, w.width, w.height);
  } else {
    wl_surface_damage(w.surface, 0, 0, w.width, w.height);
  }
  w.frameCallback = wl_surface_frame(w.surface);
  wl_callback_add_listener(w.frameCallback, &kFrameListener, &w);
  wl_surface_commit(w.surface);
  buffer->busy = true;
  ++w.pictures;
}

// A buffer of the window's size that the compositor has given back. Buffers of other sizes
// go as soon as the compositor is done with them.
Buffer* WaylandDisplay::FreeBuffer(WaylandWindow& w) {
  std::erase_if(w.buffers, [&](const auto& b) {
    return !b->busy && (b->width != w.width || b->height != w.height);
  });
  size_t atSize = 0;
  for (const auto& b : w.buffers) {
    if (b->width != w.width || b->height != w.height) continue;
    if (!b->busy) return b.get();
    ++atSize;
  }
  if (atSize >= kMaxBuffers) return nullptr;
  std::unique_ptr<Buffer> made = NewBuffer(w.width, w.height);
  if (made == nullptr) return nullptr;
  w.buffers.push_back(std::move(made));
  return w.buffers.back().get();
}

// Shared memory of the compositor's and ours: a memfd mapped here and passed to it.
std::unique_ptr<Buffer> WaylandDisplay::NewBuffer(int32_t width, int32_t height) {
  auto b = std::make_unique<Buffer>();
  b->width = width;
  b->height = height;
  b->bytes = 4 * static_cast<size_t>(width) * static_cast<size_t>(height);
  const int fd = memfd_create("lumvex-picture", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  if (ftruncate(fd, static_cast<off_t>(b->bytes)) != 0) {
    close(fd);
    return nullptr;
  }
  void* memory = mmap(nullptr, b->bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  b->pixels = static_cast<uint32_t*>(memory);
  wl_shm_pool* pool = wl_shm_create_pool(fShm, fd, static_cast<int32_t>(b->bytes));
  // The store's pixels are the words 0xXXRRGGBB, which is what XRGB8888 means.
  b->buffer = wl_shm_pool_create_buffer(pool, 0, width, height, 4 * width, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  wl_buffer_add_listener(b->buffer, &kBufferListener, b.get());
  return b;
}

}  // namespace

std::unique_ptr<Display> OpenWaylandDisplay(std::string* error, bool* unreachable) {
  auto display = std::make_unique<WaylandDisplay>();
  if (!display->Start(error, unreachable)) return nullptr;
  return display;
}

}  // namespace lumvex::kit
