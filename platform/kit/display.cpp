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

// A backend named in KIT_DISPLAY, or else the desktop (a Wayland compositor natively, any
// other through SDL), falling back to the terminal when no desktop is reachable.
std::unique_ptr<Display> OpenDisplay(std::string* error) {
  if (const char* asked = Setting(kChoice)) {
    if (std::strcmp(asked, "sdl") == 0) return OpenSdlDisplay(error, nullptr);
    if (std::strcmp(asked, "wayland") == 0) return OpenWaylandDisplay(error, nullptr);
    if (std::strcmp(asked, "terminal") == 0) return OpenTerminalDisplay(error);
    *error = std::string(kChoice) + " names no display backend: \"" + Printable(asked) +
             "\" (known: sdl, wayland, terminal)";
    return nullptr;
  }
  bool unreachable = false;
  // SDL 2.26 would reach a Wayland compositor only through OpenGL, and fails it in more
  // ways (see platform/wayland/).
  auto display = WaylandDesktop() ? OpenWaylandDisplay(error, &unreachable)
                                  : OpenSdlDisplay(error, &unreachable);
  if (display != nullptr || !unreachable || !TerminalDisplaySuits()) return display;
  if (!gStandardOutputFor.empty()) {
    *error += "; the terminal is not drawn in, as standard output is for " + gStandardOutputFor;
    return nullptr;
  }
  return OpenTerminalDisplay(error);
}

void KeepStandardOutputFor(const std::string& what) { gStandardOutputFor = what; }

namespace {

// The display OpenDisplay() tries first: its kind as Display::Name() gives it, empty for a
// backend that KIT_DISPLAY names wrongly, and its server for a message.
struct Choice {
  std::string kind, server;
};

// The choice OpenDisplay() makes, down to the server: SDL tries X11 before Wayland.
Choice FirstChoice() {
  const char* asked = Setting(kChoice);
  if (asked != nullptr && std::strcmp(asked, "terminal") == 0) return {"terminal", "the terminal"};
  const bool sdl = asked != nullptr ? std::strcmp(asked, "sdl") == 0 : !WaylandDesktop();
  if (!sdl) {
    const bool known = asked == nullptr || std::strcmp(asked, "wayland") == 0;
    return {known ? "wayland" : "", WaylandCompositor()};
  }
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

}  // namespace

std::string DisplayBeingOpened() { return FirstChoice().server; }

std::string DisplayKindBeingOpened() { return FirstChoice().kind; }

}  // namespace lumvex::kit
