// Commands the kit posts to its own loopers.
#pragma once

#include "SupportDefs.h"

namespace lumvex::kit {

// To a window: the content area has a new size ("width", "height" in pixels).
constexpr uint32 kMsgResized = 0x6b52535a;  // 'kRSZ'
// To the application: the window thread "thread" has ended and can be waited for.
constexpr uint32 kMsgWindowEnded = 0x6b574e44;  // 'kWND'
// To a window: the display has lost it, so it ends without being asked. To the
// application: a window was lost, so every window ends and then the run.
constexpr uint32 kMsgDisplayLost = 0x6b4c5354;  // 'kLST'
// To a window, from its title's runner: a title set since the last one may be shown now.
constexpr uint32 kMsgTitleDue = 0x6b54544c;  // 'kTTL'

}  // namespace lumvex::kit
