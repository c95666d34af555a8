// What the kit and the program ask of a display, in place of its name: one set a backend,
// in the table of backends (kit/display.cpp).
#pragma once

namespace lumvex::kit {

struct DisplayCapabilities {
  // It draws on standard output (the text terminal): nothing else of the program may
  // write there while it runs.
  bool holdsStandardOutput = false;
  // Where it sets its windows' size itself, whatever the program asks, what that size is,
  // for a message ("the terminal's size"); null where windows take the size asked for.
  const char* keepsSize = nullptr;
  // A hang-up (SIGHUP) asks the program to quit, as SIGTERM does. Not for a display whose
  // hang-up is its own loss (the terminal's), which it handles itself.
  bool hangupQuits = true;
};

}  // namespace lumvex::kit
