// What became of each committed picture: wp_presentation's feedback where the compositor
// offers it, its presentation time on the compositor's clock brought over to the kit's;
// else the picture's frame callback, received when the compositor has shown it.
#include <chrono>

#include "kit/backingstore.h"
#include "waylanddisplay.h"

namespace lumvex::kit::wayland {
namespace {

using Clock = std::chrono::steady_clock;

void OnClockId(void* data, wp_presentation*, uint32_t clock) {
  static_cast<WaylandDisplay*>(data)->PresentationClock(clock);
}
const wp_presentation_listener kPresentationListener = {OnClockId};

void OnSyncOutput(void*, struct wp_presentation_feedback*, wl_output*) {}
void OnPresented(void* data, struct wp_presentation_feedback*, uint32_t secondsHigh, uint32_t secondsLow,
                 uint32_t nanoseconds, uint32_t, uint32_t, uint32_t, uint32_t) {
  auto& picture = *static_cast<InFlight*>(data);
  timespec when{};
  when.tv_sec = static_cast<time_t>((uint64_t{secondsHigh} << 32) | secondsLow);
  when.tv_nsec = static_cast<long>(nanoseconds);
  picture.window->display->Presented(picture, when);
}
void OnDiscarded(void* data, struct wp_presentation_feedback*) {
  auto& picture = *static_cast<InFlight*>(data);
  picture.window->display->Discarded(picture);
}
const wp_presentation_feedback_listener kFeedbackListener = {OnSyncOutput, OnPresented,
                                                             OnDiscarded};

void OnFrameDone(void* data, wl_callback*, uint32_t time) {
  auto& picture = *static_cast<InFlight*>(data);
  picture.window->display->FrameCallback(picture, time);
}
const wl_callback_listener kFrameListener = {OnFrameDone};

// A time on `clock` as a time of the kit's clock: as long ago as it is on its own.
Clock::time_point OnOurClock(clockid_t clock, const timespec& when) {
  timespec now{};
  clock_gettime(clock, &now);
  const Clock::time_point ours = Clock::now();
  const auto ago = std::chrono::seconds(now.tv_sec - when.tv_sec) +
                   std::chrono::nanoseconds(now.tv_nsec - when.tv_nsec);
  return ours - std::chrono::duration_cast<Clock::duration>(ago);
}

}  // namespace

const wp_presentation_listener* PresentationListener() { return &kPresentationListener; }

// Before the picture's commit: what will say what became of it. Its frame callback is in
// the modes that wait for a refresh the next picture's pace, and the clock where feedback
// is not; feedback, while the compositor answers it, only times the picture.
void WaylandDisplay::Track(WaylandWindow& w) {
  InFlight& picture = w.inFlight.emplace_back(&w, w.scene.stamp);
  picture.committed = Clock::now();
  picture.size = w.sizes;
  if (w.lastCallback && picture.committed - *w.lastCallback < std::chrono::milliseconds(2)) {
    picture.promptAfter = w.lastCallback;
  }
  if (Timing() == PictureClock::PresentationFeedback) {
    picture.feedback = wp_presentation_feedback(fPresentation, w.surface);
    wp_presentation_feedback_add_listener(picture.feedback, &kFeedbackListener, &picture);
  }
  picture.callback = wl_surface_frame(w.surface);
  wl_callback_add_listener(picture.callback, &kFrameListener, &picture);
  w.framePending = w.store->Policy().PacedByRefresh();
  while (w.inFlight.size() > kMaxInFlight) GiveUp(w, OldestToGiveUp(w));
}

// The record to give up when too many are on their way: the oldest that awaits no
// feedback (its fate is told, or frame callbacks tell it), else the oldest. A picture the
// compositor has taken for a repaint waits for its feedback until the refresh, while the
// pictures committed after it wait for the next repaint's callbacks; at a high enough
// rate, giving up the oldest would give up every picture before it was said presented.
InFlight& WaylandDisplay::OldestToGiveUp(WaylandWindow& w) {
  for (InFlight& picture : w.inFlight) {
    if (picture.feedback == nullptr) return picture;
  }
  return w.inFlight.front();
}

// A record given up before the compositor told everything: its fate is what its frame
// callback said, or, without one, that a newer picture replaced it unshown.
void WaylandDisplay::GiveUp(WaylandWindow& w, InFlight& picture) {
  if (picture.called) {
    ByCallback(w, picture);
  } else {
    w.store->PictureDiscarded(picture.stamp, Unshown(w, picture.size), Timing());
  }
  w.inFlight.remove_if([&](const InFlight& p) { return &p == &picture; });
}

// A compositor may tell feedback out of order: sway discards the feedback of some pictures
// only after a newer one's, though each had its own refresh's frame callback. Before the
// newer picture's fate is told by its callback, the older ones whose callbacks came and
// whose feedback is still awaited are told by theirs, in the order of their commits.
void WaylandDisplay::TellOlder(WaylandWindow& w, const InFlight& picture) {
  for (InFlight& older : w.inFlight) {
    if (&older == &picture) break;
    if (older.feedback == nullptr || !older.called) continue;
    ByCallback(w, older);
    wp_presentation_feedback_destroy(older.feedback);
    older.feedback = nullptr;
  }
  w.inFlight.remove_if([&](const InFlight& p) {
    return &p != &picture && p.callback == nullptr && p.feedback == nullptr;
  });
}

void WaylandDisplay::Presented(InFlight& picture, const timespec& when) {
  fUnansweredSince.reset();
  picture.window->store->PictureShown(picture.stamp, OnOurClock(fPresentationClock, when),
                                      PictureClock::PresentationFeedback);
  wp_presentation_feedback_destroy(picture.feedback);
  picture.feedback = nullptr;
  Settle(picture);
}

// Not an answer that times anything: a compositor may discard every picture replaced
// before its repaint and never say that it presented one. One whose frame callback came
// before the next commit replaced it was answered, and its callback tells its fate: sway
// discards the feedback of each picture as the next one comes, never presenting any.
void WaylandDisplay::Discarded(InFlight& picture) {
  WaylandWindow& w = *picture.window;
  if (picture.called) {
    TellOlder(w, picture);
    ByCallback(w, picture);
  } else {
    w.store->PictureDiscarded(picture.stamp, Unshown(w, picture.size),
                              PictureClock::PresentationFeedback);
  }
  wp_presentation_feedback_destroy(picture.feedback);
  picture.feedback = nullptr;
  Settle(picture);
}

// The compositor has shown the picture, or a newer one committed before its repaint, which
// then has a callback with the same time. It is the next picture's pace; it tells the
// picture's fate where frame callbacks are the clock.
void WaylandDisplay::FrameCallback(InFlight& picture, uint32_t time) {
  WaylandWindow& w = *picture.window;
  wl_callback_destroy(picture.callback);
  picture.callback = nullptr;
  w.framePending = false;
  picture.called = true;
  picture.time = time;
  picture.received = Clock::now();
  NoteRefresh(w, picture);
  if (Timing() == PictureClock::FrameCallbacks) {
    ByCallback(w, picture);
    Settle(picture);
    return;
  }
  const bool awaitingFeedback = picture.feedback != nullptr;
  const Clock::time_point received = picture.received;
  Settle(picture);
  if (!awaitingFeedback) return;
  if (!fUnansweredSince) {
    fUnansweredSince = received;
  } else if (received - *fUnansweredSince >= kFeedbackPatience) {
    AbandonFeedback();
  }
}

// Frame callbacks came for a second and no picture was said to be presented: feedback is
// asked for no more, and the pictures still awaiting it take their fate from their frame
// callbacks, now or when they come.
void WaylandDisplay::AbandonFeedback() {
  fFeedbackAbandoned = true;
  // The list of windows may grow meanwhile on the kit's threads.
  std::lock_guard guard(fMutex);
  for (const auto& window : fWindows) {
    WaylandWindow& w = Way(window.get());
    for (InFlight& p : w.inFlight) {
      if (p.feedback == nullptr) continue;
      wp_presentation_feedback_destroy(p.feedback);
      p.feedback = nullptr;
      if (p.called) ByCallback(w, p);
    }
    w.inFlight.remove_if([](const InFlight& p) { return p.callback == nullptr; });
  }
}

// Frame callbacks as the clock: callbacks of pictures committed between two repaints come
// together with the repaint's time, and only the newest of them was shown.
void WaylandDisplay::ByCallback(WaylandWindow& w, const InFlight& picture) {
  // A picture committed after the one before was answered did not replace it, however
  // close the two answers (sway answers a resize's commit within the millisecond).
  if (w.frameDone && w.frameDone->time == picture.time &&
      picture.committed < w.frameDone->received) {
    w.store->PictureDiscarded(w.frameDone->stamp, Unshown(w, w.frameDone->size),
                              PictureClock::FrameCallbacks);
    w.frameDone.reset();
  }
  CountFrameDone(w);
  w.frameDone = FrameDone{picture.stamp, picture.size, picture.time, picture.received};
}

// A callback held back is counted as shown once the events that came with it are handled:
// the display thread's next pass over the window. (Callbacks of one repaint that the
// compositor's socket splits between two reads would count one picture too many as shown.)
void WaylandDisplay::CountFrameDone(WaylandWindow& w) {
  if (!w.frameDone) return;
  w.store->PictureShown(w.frameDone->stamp, w.frameDone->received, PictureClock::FrameCallbacks);
  w.frameDone.reset();
}

void WaylandDisplay::Settle(InFlight& picture) {
  if (picture.callback != nullptr || picture.feedback != nullptr) return;
  picture.window->inFlight.remove_if([&](const InFlight& p) { return &p == &picture; });
}

}  // namespace lumvex::kit::wayland
