// The connection to the compositor and the display thread's loop.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kit/lost.h"
#include "waylanddisplay.h"

namespace lumvex::kit::wayland {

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

namespace {

// The listeners: each hands the event to the display or the window it was made for.

void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
              uint32_t version) {
  static_cast<WaylandDisplay*>(data)->Global(registry, name, interface, version);
}
void OnGlobalRemoved(void* data, wl_registry*, uint32_t name) {
  static_cast<WaylandDisplay*>(data)->GlobalRemoved(name);
}
const wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemoved};

void OnPing(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener kWmBaseListener = {OnPing};

}  // namespace

WaylandDisplay::~WaylandDisplay() {
  {
    std::lock_guard guard(fMutex);
    fStopping = true;
    WakeLocked();
  }
  if (fThread.joinable()) fThread.join();
  if (fDecor != nullptr) libdecor_unref(fDecor);
  if (fDecorationManager != nullptr) zxdg_decoration_manager_v1_destroy(fDecorationManager);
  if (fFractionalScales != nullptr) wp_fractional_scale_manager_v1_destroy(fFractionalScales);
  if (fViewporter != nullptr) wp_viewporter_destroy(fViewporter);
  if (fPresentation != nullptr) wp_presentation_destroy(fPresentation);
  for (const auto& o : fOutputs) wl_output_destroy(o->output);
  fSeats.clear();
  if (fKeymaps != nullptr) xkb_context_unref(fKeymaps);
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
  // libwayland takes a WAYLAND_SOCKET that is set, even empty, over WAYLAND_DISPLAY.
  if (const char* socket = std::getenv("WAYLAND_SOCKET")) return ConnectToSocket(socket, error);
  const char* name = Setting("WAYLAND_DISPLAY");
  fName = name != nullptr ? name : "wayland-0";
  fDisplay = wl_display_connect(nullptr);
  if (fDisplay == nullptr) {
    *error = "cannot open a display: no Wayland compositor answers at " + fName + " (" +
             std::strerror(errno) + ")";
    if (unreachable != nullptr) *unreachable = true;
    return false;
  }
  return Prepare(error);
}

// A connection that the program was handed: WAYLAND_SOCKET names the descriptor of a
// socket already connected. libwayland takes any open descriptor, and a connection on one
// that is no socket fails only at its first request; so it is checked here first. (Once
// it is libwayland's, it closes it: standard error itself, when that is the one named.)
bool WaylandDisplay::ConnectToSocket(const char* value, std::string* error) {
  fName = "WAYLAND_SOCKET=";
  // The message stays one line whatever the value holds.
  for (const char* c = value; *c != '\0'; ++c)
    fName += std::isprint(static_cast<unsigned char>(*c)) ? *c : '?';
  const std::string start = "cannot open a display: " + fName + " ";
  char* end = nullptr;
  errno = 0;
  const long fd = std::strtol(value, &end, 10);
  if (*value == '\0' || *end != '\0' || errno != 0 || fd < 0 || fd > INT_MAX) {
    *error = start + "names no file descriptor";
    return false;
  }
  struct stat status {};
  if (fstat(static_cast<int>(fd), &status) != 0) {
    *error = start + "names no open file descriptor (" + std::strerror(errno) + ")";
    return false;
  }
  if (!S_ISSOCK(status.st_mode)) {
    *error = start + "names a file descriptor that is no socket (" + std::strerror(ENOTSOCK) + ")";
    return false;
  }
  fDisplay = wl_display_connect(nullptr);
  if (fDisplay == nullptr) {
    *error = start + "gives no connection (" + std::strerror(errno) + ")";
    return false;
  }
  return Prepare(error);
}

// The compositor's globals, and libdecor where the compositor draws no decorations.
bool WaylandDisplay::Prepare(std::string* error) {
  const std::string lost =
      "lost the connection to the Wayland compositor " + fName + " at the start";
  fRegistry = wl_display_get_registry(fDisplay);
  wl_registry_add_listener(fRegistry, &kRegistryListener, this);
  if (wl_display_roundtrip(fDisplay) < 0) {
    *error = lost;
    return false;
  }
  if (fCompositor == nullptr || fShm == nullptr || fWmBase == nullptr) {
    *error = "the Wayland compositor " + fName +
             " lacks what windows need (wl_compositor, wl_shm, xdg_wm_base)";
    return false;
  }
  if (fDecorationManager == nullptr) StartDecor("draws no window decorations");
  // libdecor and its plugin bind their globals from registries of their own, answered
  // only once the compositor has replied: a window decorated before that meets a plugin
  // with nothing bound, which crashes it.
  if (fDecor != nullptr && wl_display_roundtrip(fDisplay) < 0) {
    *error = lost;
    return false;
  }
  return true;
}

// libdecor, where a plugin can draw its decorations; else the one line that says the
// window has none, `why` saying what the compositor did.
bool WaylandDisplay::StartDecor(const char* why) {
  if (fDecor != nullptr) return true;
  if (DecorationPluginInstalled()) {
    fDecor = libdecor_new(fDisplay, DecorInterface());
    return true;
  }
  if (!fToldNoTitleBar) {
    std::fprintf(stderr,
                 "%s: the Wayland compositor %s and no libdecor plugin is installed: the "
                 "window has no title bar\n",
                 program_invocation_short_name, why);
  }
  fToldNoTitleBar = true;
  return false;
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
  } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
    AddOutput(registry, name, version);
  } else if (std::strcmp(interface, wl_seat_interface.name) == 0) {
    AddSeat(registry, name, version);
  } else if (std::strcmp(interface, wp_viewporter_interface.name) == 0) {
    fViewporter = static_cast<wp_viewporter*>(bind(&wp_viewporter_interface, 1));
  } else if (std::strcmp(interface, wp_presentation_interface.name) == 0) {
    fPresentation = static_cast<wp_presentation*>(bind(&wp_presentation_interface, 1));
    wp_presentation_add_listener(fPresentation, PresentationListener(), this);
  } else if (std::strcmp(interface, wp_fractional_scale_manager_v1_interface.name) == 0) {
    fFractionalScales = static_cast<wp_fractional_scale_manager_v1*>(
        bind(&wp_fractional_scale_manager_v1_interface, 1));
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
    fDeadline.reset();
    for (DisplayWindow* w : fPass) Apply(Way(w));
  }
  for (const auto& w : fWindows) Close(Way(w.get()));
  wl_display_flush(fDisplay);
}

// Until the compositor sends something, a request comes or a window's deadline (its
// refresh, an overdue callback) is reached, with everything asked for so
// far sent. A socket the compositor has hung up on ends the process.
void WaylandDisplay::Wait() {
  while (wl_display_prepare_read(fDisplay) != 0) Dispatch();
  const int flushed = wl_display_flush(fDisplay);
  if (flushed < 0 && errno != EAGAIN) Lost();
  fFlushPending = flushed < 0;
  pollfd fds[2] = {{wl_display_get_fd(fDisplay), POLLIN, 0}, {fWake, POLLIN, 0}};
  // A full socket is written again as soon as it takes more.
  if (fFlushPending) fds[0].events |= POLLOUT;
  // To the microsecond: a pace of one picture a refresh after the last must not lose a
  // rounded-up millisecond at each picture.
  const std::optional<timespec> timeout = PollTimeout();
  while (ppoll(fds, 2, timeout ? &*timeout : nullptr, nullptr) < 0) {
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

}  // namespace lumvex::kit::wayland

namespace lumvex::kit {

std::unique_ptr<Display> OpenWaylandDisplay(std::string* error, bool* unreachable) {
  auto display = std::make_unique<wayland::WaylandDisplay>();
  if (!display->Start(error, unreachable)) return nullptr;
  return display;
}

}  // namespace lumvex::kit
