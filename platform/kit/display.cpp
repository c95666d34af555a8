// Which display the kit's windows appear on.
#include <cstdlib>
#include <cstring>
#include <string>

#include "kit/backends.h"

namespace lumvex::kit {
namespace {

// The variable that names a backend: the kit's own setting, whatever program uses it.
constexpr char kChoice[] = "KIT_DISPLAY";

// `text` fit for a one-line message: control characters left out.
std::string Printable(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != 0x7f) out += *p;
  }
  return out;
}

// What standard output is kept for, if anything: set before any display opens.
std::string gStandardOutputFor;

// The display servers as the environment names them, for a message.
std::string XServer() {
  const char* name = Setting("DISPLAY");
  return name != nullptr ? "the X server at " + Printable(name) : "the X server";
}
std::string WaylandCompositor() {
  const char* name = Setting("WAYLAND_DISPLAY");
  return "the Wayland compositor at " + Printable(name != nullptr ? name : "wayland-0");
}

}  // namespace

const char* Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

bool WaylandDesktop() {
  if (const char* driver = Setting("SDL_VIDEODRIVER")) return std::strcmp(driver, "wayland") == 0;
  return Setting("WAYLAND_DISPLAY") != nullptr && Setting("DISPLAY") == nullptr;
}

namespace {

// The display OpenDisplay() tries first: its kind as Display::Name() gives it (empty when
// unknown), and its server, for a message.
struct Choice {
  std::string kind, server;
};

// SDL's choice, down to the server: it tries X11 before Wayland.
Choice SdlChoice() {
  const char* driver = Setting("SDL_VIDEODRIVER");
  if (driver == nullptr) {
    // With neither variable set, SDL is left to guess: no kind is known.
    if (Setting("DISPLAY") != nullptr) return {"x11", XServer()};
    if (Setting("WAYLAND_DISPLAY") == nullptr) return {"", XServer()};
    return {"wayland", WaylandCompositor()};
  }
  if (std::strcmp(driver, "x11") == 0) return {"x11", XServer()};
  if (std::strcmp(driver, "wayland") == 0) return {"wayland", WaylandCompositor()};
  return {Printable(driver), "the display that SDL_VIDEODRIVER names (" + Printable(driver) + ")"};
}

// One display backend: a new backend is a new row.
struct Backend {
  // As KIT_DISPLAY names it.
  const char* name;
  // Whether the choice without KIT_DISPLAY tries it. The choice walks the table in order:
  // it ends with the first backend that opens, or that fails for another reason than
  // finding no display to reach.
  bool (*probe)();
  // Opens the display, or returns null with *error saying why and *unreachable (if given)
  // whether no display was reachable at all.
  std::unique_ptr<Display> (*open)(std::string* error, bool* unreachable);
  // What open() will try, before it is called.
  Choice (*choice)();
  DisplayCapabilities capabilities;
};

// SDL 2.26 would reach a Wayland compositor only through OpenGL, and fails it in more ways
// (see platform/wayland/): a Wayland desktop gets the native backend.
const Backend kBackends[] = {
    {.name = "sdl",
     .probe = [] { return !WaylandDesktop(); },
     .open = OpenSdlDisplay,
     .choice = SdlChoice,
     .capabilities = {}},
    {.name = "wayland",
     .probe = WaylandDesktop,
     .open = OpenWaylandDisplay,
     .choice = [] { return Choice{"wayland", WaylandCompositor()}; },
     .capabilities = {}},
    // Only when no desktop is reachable.
    {.name = "terminal",
     .probe = TerminalDisplaySuits,
     .open = [](std::string* error, bool*) { return OpenTerminalDisplay(error); },
     .choice = [] { return Choice{"terminal", "the terminal"}; },
     .capabilities = {.holdsStandardOutput = true,
                      .keepsSize = "the terminal's size",
                      .hangupQuits = false}},
};

// The backend that KIT_DISPLAY names, null for none; *named tells whether it names one.
const Backend* Asked(bool* named) {
  const char* asked = Setting(kChoice);
  *named = asked != nullptr;
  if (asked == nullptr) return nullptr;
  for (const Backend& backend : kBackends) {
    if (std::strcmp(asked, backend.name) == 0) return &backend;
  }
  return nullptr;
}

// The backends' names for a message: "sdl, wayland, terminal".
std::string BackendNames() {
  std::string names;
  for (const Backend& backend : kBackends) {
    names += (names.empty() ? "" : ", ") + std::string(backend.name);
  }
  return names;
}

// The first backend that the choice without KIT_DISPLAY tries, or null.
const Backend* FirstProbed() {
  for (const Backend& backend : kBackends) {
    if (backend.probe()) return &backend;
  }
  return nullptr;
}

// The choice without KIT_DISPLAY: the backends that probe true, in the table's order,
// each while the one before found no display to reach. A display that would take
// standard output is not tried while standard output is the program's. *used is the
// backend whose display opened.
std::unique_ptr<Display> OpenFirstReachable(std::string* error, const Backend** used) {
  for (const Backend& backend : kBackends) {
    if (!backend.probe()) continue;
    if (backend.capabilities.holdsStandardOutput && !gStandardOutputFor.empty()) {
      *error += std::string(error->empty() ? "" : "; ") + "the " + backend.name +
                " is not drawn in, as standard output is for " + gStandardOutputFor;
      return nullptr;
    }
    bool unreachable = false;
    error->clear();
    *used = &backend;
    auto display = backend.open(error, &unreachable);
    if (display != nullptr || !unreachable) return display;
  }
  return nullptr;
}

}  // namespace

// A backend named in KIT_DISPLAY, or else the first of the table's that opens.
std::unique_ptr<Display> OpenDisplay(std::string* error) {
  bool named = false;
  const Backend* used = Asked(&named);
  if (named && used == nullptr) {
    *error = std::string(kChoice) + " names no display backend: \"" +
             Printable(Setting(kChoice)) + "\" (known: " + BackendNames() + ")";
    return nullptr;
  }
  auto display = used != nullptr ? used->open(error, nullptr) : OpenFirstReachable(error, &used);
  if (display != nullptr) display->fCapabilities = used->capabilities;
  return display;
}

void KeepStandardOutputFor(const std::string& what) { gStandardOutputFor = what; }

namespace {

// The backend OpenDisplay() tries first; null for a KIT_DISPLAY that names none.
const Backend* FirstChoice() {
  bool named = false;
  const Backend* asked = Asked(&named);
  return named ? asked : FirstProbed();
}

}  // namespace

std::string DisplayBeingOpened() {
  const Backend* backend = FirstChoice();
  return backend != nullptr ? backend->choice().server : "";
}

std::string DisplayKindBeingOpened() {
  const Backend* backend = FirstChoice();
  return backend != nullptr ? backend->choice().kind : "";
}

DisplayCapabilities CapabilitiesBeingOpened() {
  const Backend* backend = FirstChoice();
  return backend != nullptr ? backend->capabilities : DisplayCapabilities{};
}

}  // namespace lumvex::kit
