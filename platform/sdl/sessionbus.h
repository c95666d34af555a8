// Keeps SDL's use of the D-Bus session bus from starting a bus of its own.
#pragma once

namespace lumvex::kit {

// The opener's thread, before the display thread starts (it changes the process's
// environment). Where no session bus of the user's runs, points libdbus at none, so that
// SDL goes without one; a session bus that runs is left for SDL to use.
void KeepOffAnAutolaunchedBus();

}  // namespace lumvex::kit
