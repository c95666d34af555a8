// Sight and pace: whether anything of a window can be seen, the refresh its pictures keep
// to, and when the display thread must come back for it without an event.
//
// A compositor sends no frame callbacks to a surface it does not show, so a window that
// waited for them would stop. A window is unseen while it is on no output after leaving the
// last one (wl_surface.leave), or from a frame callback overdue by kCallbackPatience until
// the next callback comes. (xdg_toplevel's suspended state would say it too, but it is newer
// than the xdg-shell that Debian 12's wayland-protocols holds.) An unseen window gets no
// pictures; the pictures still awaiting their callbacks end hidden; and in the modes that
// take frames while hidden (fifo, immediate) each frame is taken at the last known refresh
// and ends hidden, so that the drawing thread keeps its pace.
//
// Seen, a picture waits for the picture before's frame callback and, in the modes paced by
// the refresh, for the refresh itself: a refresh after the last picture (mailbox), or the
// next beat of one a refresh (fifo). A callback alone is no refresh: sway answers a
// resize's commit at once.
#include <algorithm>

#include "kit/backingstore.h"
#include "waylanddisplay.h"

namespace lumvex::kit::wayland {
namespace {

using Clock = std::chrono::steady_clock;

// A commit this soon after the frame callback before it answers that callback: its own
// callback then comes a refresh after that one.
constexpr auto kPrompt = std::chrono::milliseconds(2);
// The longest refresh the callbacks' intervals are taken to tell: the pace of a window
// nobody sees never drops below 10 frames a second.
constexpr auto kLongestRefresh = std::chrono::milliseconds(100);

}  // namespace

// The window's sight at the start of its pass: an overdue callback makes it unseen, and a
// change either way is told to the window's record. (A picture that answers a configure
// while the window is unseen ends hidden in its turn once its callback is overdue.)
void WaylandDisplay::FollowSight(WaylandWindow& w, Clock::time_point now) {
  std::optional<Clock::time_point> overdueSince;
  for (const InFlight& p : w.inFlight) {
    if (p.callback == nullptr || p.endedHidden || now - p.committed < kCallbackPatience) continue;
    if (!overdueSince || p.committed < *overdueSince) overdueSince = p.committed;
  }
  if (overdueSince) {
    w.unanswered = true;
    EndUnanswered(w);
  }
  const bool unseen = w.Unseen();
  if (unseen == w.unseen) return;
  w.unseen = unseen;
  // Seen again, the next picture still keeps to the refresh; unseen, the takes begin now.
  if (!unseen) {
    w.store->WindowSeen(now);
    w.redraw = true;
    return;
  }
  w.nextPicture = std::max(w.nextPicture, now);
  w.store->WindowUnseen(overdueSince.value_or(now));
  EndUnanswered(w);
  w.framePending = false;
  // A compositor that answers nothing says nothing of feedback either: its silence is not
  // the patience of one that answers frame callbacks but never presents.
  fUnansweredSince.reset();
}

// The pictures still awaiting their frame callbacks were not seen, and never will be: they
// end hidden, and their callbacks, should they come, only say that the compositor answers
// again.
void WaylandDisplay::EndUnanswered(WaylandWindow& w) {
  for (InFlight& p : w.inFlight) {
    if (p.callback == nullptr || p.called || p.endedHidden) continue;
    w.store->PictureDiscarded(p.stamp, FrameFate::Hidden, Timing());
    p.endedHidden = true;
  }
}

// An unseen window's frame, in the modes that take frames while hidden: taken at the
// refresh's pace, and given up hidden. Its picture is drawn anew once the window is seen.
void WaylandDisplay::TakeUnseen(WaylandWindow& w, Clock::time_point now) {
  if (!w.store->Policy().takesWhileHidden || !w.newContent || now < w.nextPicture) return;
  if (TakeContent(w, w.scene)) {
    w.store->PictureDiscarded(w.scene.stamp, FrameFate::Hidden, Timing());
    w.redraw = true;
  }
  w.nextPicture = NextBeat(w.nextPicture, Refresh(w), now);
}

// Whether a seen window may have its next picture now: once the compositor has answered
// the picture before and, in the modes paced by the refresh, its refresh has come.
bool WaylandDisplay::Due(const WaylandWindow& w, Clock::time_point now) const {
  if (!w.configured) return false;
  if (!w.store->Policy().PacedByRefresh()) return true;
  return (!w.framePending || w.answerDue) && now >= w.nextPicture;
}

// After a commit at `committed`: the earliest time of the next picture, at the mode's pace.
void WaylandDisplay::Paced(WaylandWindow& w, Clock::time_point committed) {
  switch (w.store->Policy().pace) {
    case PicturePace::AtOnce:
      return;
    case PicturePace::Beat:
      // The first picture starts the beat: a refresh after it, not at a phase of its own.
      w.nextPicture = w.nextPicture == Clock::time_point{}
                          ? committed + Refresh(w)
                          : NextBeat(w.nextPicture, Refresh(w), committed);
      return;
    case PicturePace::AfterRefresh:
      w.nextPicture = committed + Refresh(w);
      return;
  }
}

// A frame callback: the compositor answers again, and where the picture was committed at
// once after the callback before, the two are a refresh apart.
void WaylandDisplay::NoteRefresh(WaylandWindow& w, const InFlight& picture) {
  w.unanswered = false;
  w.lastCallback = picture.received;
  if (!picture.promptAfter || picture.endedHidden) return;
  w.refreshes[w.refreshNext] = picture.received - *picture.promptAfter;
  w.refreshNext = (w.refreshNext + 1) % kRefreshSamples;
  w.refreshCount = std::min(w.refreshCount + 1, kRefreshSamples);
}

// The last known refresh: the median of the callbacks' recent intervals a refresh apart,
// never shorter than the refresh of the fastest output the window is on (or of any, on
// none), which bounds it where callbacks come faster (sway's answers to a resize's commit);
// without either, kDefaultRefresh.
Clock::duration WaylandDisplay::Refresh(const WaylandWindow& w) const {
  int32_t milliHertz = 0;
  for (const auto& o : fOutputs) {
    const bool on = w.outputs.empty() || std::ranges::find(w.outputs, o->name) != w.outputs.end();
    if (on) milliHertz = std::max(milliHertz, o->refresh);
  }
  const Clock::duration output =
      milliHertz > 0 ? Clock::duration(std::chrono::seconds(1000)) / milliHertz : Clock::duration{};
  if (w.refreshCount == 0) {
    return milliHertz > 0 ? output : Clock::duration(std::chrono::seconds(1)) / kDefaultRefresh;
  }
  std::array<Clock::duration, kRefreshSamples> sorted = w.refreshes;
  const auto middle = sorted.begin() + static_cast<ptrdiff_t>(w.refreshCount / 2);
  std::nth_element(sorted.begin(), middle, sorted.begin() + static_cast<ptrdiff_t>(w.refreshCount));
  return std::clamp<Clock::duration>(*middle, output, kLongestRefresh);
}

// When the display thread must come back for the window without an event: its next take
// while unseen, its next picture once the refresh comes, or the moment its oldest
// unanswered callback is overdue.
void WaylandDisplay::NoteDeadline(const WaylandWindow& w) {
  const auto earliest = [&](Clock::time_point t) {
    if (!fDeadline || t < *fDeadline) fDeadline = t;
  };
  const Clock::time_point now = Clock::now();
  const PresentPolicy& policy = w.store->Policy();
  if (w.unseen && !w.answerDue) {
    if (policy.takesWhileHidden && w.newContent) earliest(w.nextPicture);
  } else if (w.configured && policy.PacedByRefresh() && (!w.framePending || w.answerDue) &&
             (w.redraw || w.newContent || w.answerDue) && w.nextPicture > now) {
    // A refresh not yet come; one that has and still found no free buffer waits for the
    // buffer's release instead.
    earliest(w.nextPicture);
  }
  for (const InFlight& p : w.inFlight) {
    if (p.callback != nullptr && !p.endedHidden) earliest(p.committed + kCallbackPatience);
  }
}

std::optional<timespec> WaylandDisplay::PollTimeout() const {
  if (!fDeadline) return std::nullopt;
  const auto left = std::clamp<Clock::duration>(*fDeadline - Clock::now(), Clock::duration::zero(),
                                                std::chrono::seconds(60));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  timespec timeout{};
  timeout.tv_sec = static_cast<time_t>(seconds.count());
  timeout.tv_nsec = static_cast<long>(std::chrono::nanoseconds(left - seconds).count());
  return timeout;
}

// A picture the compositor replaced before its repaint: stale where it was drawn at a size
// the window has left (a resize, which in fifo is the only way a picture goes unshown while
// the window is seen), else replaced.
FrameFate WaylandDisplay::Unshown(const WaylandWindow& w, uint64_t size) const {
  return size != w.sizes ? FrameFate::Stale : FrameFate::Replaced;
}

}  // namespace lumvex::kit::wayland
