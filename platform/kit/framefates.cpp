/*
 * Turns PictureClock and FrameFate values into string literals, which a caller may keep for as
 * long as it likes and must not free.
 */
#include "kit/framefates.h"

namespace lumvex::kit {

const char* PictureClockName(PictureClock clock) {
  switch (clock) {
    case PictureClock::PutCompletion:
      return "put completion";
    case PictureClock::SurfaceUpdates:
      return "surface updates";
    case PictureClock::TerminalWrites:
      return "terminal writes";
    case PictureClock::PresentationFeedback:
      return "presentation feedback";
    case PictureClock::FrameCallbacks:
      return "frame callbacks";
    // None leaves by the return after the switch, as a value outside the enum would; with no
    // default, a compiler can warn of an enumerator without a case.
    case PictureClock::None:
      break;
  }
  return "nothing";
}

const char* FrameFateName(FrameFate fate) {
  switch (fate) {
    case FrameFate::Shown:
      return "shown";
    case FrameFate::Replaced:
      return "replaced";
    case FrameFate::Stale:
      return "stale";
    case FrameFate::Hidden:
      return "hidden";
    case FrameFate::Pending:
      break;
  }
  return "pending";
}

}  // namespace lumvex::kit
