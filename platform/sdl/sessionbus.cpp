// SDL 2.26 connects to the session bus as its video starts (for the screen saver and input
// methods). Where DBUS_SESSION_BUS_ADDRESS is unset, libdbus looks for the bus at
// $XDG_RUNTIME_DIR/bus and, finding none, "autolaunches" one: dbus-launch starts a
// dbus-daemon that takes its address from the X server and outlives the program, holding
// its X connection open (a forwarded one keeps `ssh -X` from ever returning). An address
// of a kind libdbus does not know makes its connection fail at once, and SDL carries on
// without the bus, as it does on a machine that has none.
#include "sessionbus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kit/backends.h"

namespace lumvex::kit {
namespace {

// Where a session bus of the user's login (systemd's or elogind's) listens. libdbus takes
// that socket only when the user owns it: one of another user's (a runtime folder kept
// through su or sudo --preserve-env) is no bus of this user's, and libdbus autolaunches.
bool SessionBusListens() {
  const char* runtime = Setting("XDG_RUNTIME_DIR");
  if (runtime == nullptr) return false;
  struct stat socket {};
  return stat((std::string(runtime) + "/bus").c_str(), &socket) == 0 &&
         S_ISSOCK(socket.st_mode) && socket.st_uid == getuid();
}

}  // namespace

void KeepOffAnAutolaunchedBus() {
  if (Setting("DBUS_SESSION_BUS_ADDRESS") != nullptr || SessionBusListens()) return;
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

}  // namespace lumvex::kit
