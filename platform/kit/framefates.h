// What became of a window's frames on their way to the display, as the kit tells it: each
// frame's fate, the figures over all of them, and the clock that timed their pictures. The
// record that keeps them is kit/presentation.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace lumvex::kit {

// What a display takes as the moment a picture is shown.
enum class PictureClock {
  // No picture was timed.
  None,
  // The X server has finished the picture's put: a round trip after it has come back.
  PutCompletion,
  // SDL's update of the window's surface has returned (SDL drivers other than X11).
  SurfaceUpdates,
  // The terminal has taken every byte of the picture.
  TerminalWrites,
  // The compositor's word that it presented the picture (wp_presentation).
  PresentationFeedback,
  // The compositor's frame callback after the picture's commit.
  FrameCallbacks,
};

// Any thread. The clock's name as the report gives it: "put completion", "surface
// updates", "terminal writes", "presentation feedback", "frame callbacks", "nothing".
const char* PictureClockName(PictureClock clock);

// What became of a window's frames. Every frame handed over is counted once: frames =
// shown + discarded + pending.
struct PresentationFigures {
  // Pictures that brought a frame to the screen for the first time (a picture drawn again
  // for an uncovered window is not counted), and frames that ended without a picture
  // (replaced, stale or hidden).
  uint64_t shown = 0, discarded = 0;
  // Over the shown pictures, from the frame's hand-over to its picture's showing; nothing
  // when no picture was timed.
  std::optional<std::chrono::microseconds> median, percentile99;
  PictureClock clock = PictureClock::None;
  // Frames handed over, and those of them still on their way to the screen (or, once the
  // window has ended, that were on their way then).
  uint64_t frames = 0, pending = 0;
  // How long nothing of the window could be seen: from the display's word that it cannot
  // be, or the first frame that ended hidden, to its word that it can again, or the next
  // picture shown after that (or the window's end).
  std::chrono::microseconds hidden{0};
};

// What became of a frame handed to a window's display. Every frame ends as exactly one of
// these, once.
enum class FrameFate {
  // A picture of it reached the screen.
  Shown,
  // A newer frame took its place before it was shown (mailbox; a compositor's discard).
  Replaced,
  // A resize or a lost surface made it out of date before it was shown.
  Stale,
  // Nothing of the window could be seen when its turn came.
  Hidden,
  // Still on its way to the screen when the window ended.
  Pending,
};

// Any thread. "shown", "replaced", "stale", "hidden", "pending".
const char* FrameFateName(FrameFate fate);

// One frame's end on its way to the display.
struct FrameEnd {
  // Counted from 1, as the store counts its frames.
  uint64_t frame = 0;
  // Its hand-over to the window (the end of its DrawBitmap).
  std::chrono::steady_clock::time_point drawn{};
  FrameFate fate = FrameFate::Pending;
  // When its picture was shown, on the clock that times the window's pictures; only for
  // Shown.
  std::chrono::steady_clock::time_point shown{};
};

// Hears the end of each frame of a window once, in no fixed order: a compositor's word on
// a picture may come after a later frame has ended. Called, one call at a time, on the
// thread that ends the frame: the window's display thread for what became of a frame it
// took; the drawing thread for a frame that a newer one replaced in the store; the thread
// that resizes the window for a frame that the resize made stale; and the thread that
// ends the window for the frames still pending. It must not block and must not call into
// the kit.
class FrameObserver {
 public:
  virtual void FrameEnded(const FrameEnd& end) = 0;

 protected:
  ~FrameObserver() = default;
};

}  // namespace lumvex::kit
