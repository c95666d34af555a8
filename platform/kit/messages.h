// Commands the kit posts to its own loopers.
#pragma once

#include "SupportDefs.h"

namespace lumvex::kit {

// To a window: the content area has a new size ("width", "height" in pixels).
constexpr uint32 kMsgResized = 0x6b52535a;  // 'kRSZ'
// To the application: the window thread "thread" has ended and can be waited for.
constexpr uint32 kMsgWindowEnded = 0x6b574e44;  // 'kWND'

}  // namespace lumvex::kit
