// The present modes a window is made with, and what each means to the kit and its
// displays: one row of properties a mode, which the code asks instead of naming modes.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace lumvex::kit {

// The modes with the meanings Vulkan gives them. A frame is one DrawBitmap into the window.
// Each has one row in the table of policies (kit/presentmode.cpp).
enum class PresentMode {
  // The newest frame at each refresh of the screen; frames in between are never shown,
  // and a thread that draws never waits.
  Mailbox,
  // Every frame in order, one a refresh. A thread that draws waits while its queue of one
  // frame is full: until the display has taken the frame before.
  Fifo,
  // Every frame in order, each as soon as the display can take it, without waiting for a
  // refresh. A thread that draws waits while the display has not taken the frame before.
  Immediate,
};

// The mode of a window made without one, and of the program without --present-mode.
constexpr PresentMode kDefaultPresentMode = PresentMode::Mailbox;

// When a display may start the next picture with new content of a window, after one.
enum class PicturePace {
  // A refresh after the last picture began: at most one a refresh, however late.
  AfterRefresh,
  // On a steady beat of one a refresh, as a synchronised swap keeps it, however long a
  // picture takes.
  Beat,
  // At once: as soon as the display can take the frame.
  AtOnce,
};

// What a present mode means: the questions the kit and every display ask of a window's mode.
// The queue to the display is the same in every mode (one frame in the store, the newest;
// kit/backingstore.h), and a frame that a newer one replaced counts as discarded in all.
struct PresentPolicy {
  PresentMode mode;
  // As --present-mode and the results give it.
  const char* name;
  // What the user sees, for --help: a phrase.
  const char* summary;
  // A drawing thread waits, before its next kit lock, until the display has taken its
  // frame, so that no frame replaces one in the store.
  bool drawerWaitsForTake;
  // Every frame is taken only for the picture that shows it (or for its end unseen, in a
  // hidden window): a display never takes the newest ahead of its picture, since the frame
  // handed over next would replace it unshown.
  bool showsEveryFrame;
  // While nothing of the window can be seen, the display still takes each frame at the
  // mode's pace and gives it up hidden, so that the drawing thread goes on; otherwise it
  // takes none, and the first picture once the window is seen is the newest frame.
  bool takesWhileHidden;
  PicturePace pace;

  // The display waits for the screen's refresh (a compositor's frame callback) between
  // pictures.
  bool PacedByRefresh() const { return pace != PicturePace::AtOnce; }
};

// Any thread. Every mode's policy, in the order of the enum (the order --help lists them).
std::span<const PresentPolicy> PresentPolicies();
// Any thread.
const PresentPolicy& PolicyOf(PresentMode mode);

// Any thread. The modes' names: "mailbox", "fifo", "immediate".
const char* PresentModeName(PresentMode mode);
std::optional<PresentMode> PresentModeNamed(std::string_view name);

}  // namespace lumvex::kit
