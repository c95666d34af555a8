// Which display the kit's windows appear on.
#include <cstdlib>
#include <cstring>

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

}  // namespace

// A backend named in KIT_DISPLAY, or else the desktop, falling back to the terminal when
// no desktop is reachable.
std::unique_ptr<Display> OpenDisplay(std::string* error) {
  const char* asked = std::getenv(kChoice);
  if (asked != nullptr && *asked != '\0') {
    if (std::strcmp(asked, "sdl") == 0) return OpenSdlDisplay(error, nullptr);
    if (std::strcmp(asked, "terminal") == 0) return OpenTerminalDisplay(error);
    *error = std::string(kChoice) + " names no display backend: \"" + Printable(asked) +
             "\" (known: sdl, terminal)";
    return nullptr;
  }
  bool unreachable = false;
  auto display = OpenSdlDisplay(error, &unreachable);
  if (display != nullptr || !unreachable || !TerminalDisplaySuits()) return display;
  return OpenTerminalDisplay(error);
}

}  // namespace lumvex::kit
