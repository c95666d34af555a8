// How a window's frames become pictures on the screen: the record of what became of each
// frame on its way to the display (how many were shown, how many discarded, how many are
// still on their way, and how long a frame waited from its hand-over to its picture).
// What the record tells (a frame's fate, the figures) is in kit/framefates.h, for those
// that only hear it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

#include "kit/framefates.h"
#include "kit/logbuckets.h"

namespace lumvex::kit {

// Any thread. For a display's steady beat of one picture an `interval` (fifo mode): the
// first beat after `now` of the beat through `beat`, or `beat` itself while it is ahead.
std::chrono::steady_clock::time_point NextBeat(std::chrono::steady_clock::time_point beat,
                                               std::chrono::steady_clock::duration interval,
                                               std::chrono::steady_clock::time_point now);

// Latencies in bounded memory for runs of any length: a histogram whose buckets are
// microseconds below 128 µs and then 64 to an octave, so that a quantile is within 0.8%
// of the true value. About 19 kB, whatever the number of samples.
class LatencyHistogram {
 public:
  void Add(std::chrono::microseconds latency);
  uint64_t Count() const { return fCount; }
  // The nearest-rank quantile (0 < q <= 1): the smallest latency that at least q of the
  // samples do not exceed, as its bucket's middle. Nothing without samples.
  std::optional<std::chrono::microseconds> Quantile(double q) const;

 private:
  // From 2^43 µs (100 days) on, all share the last.
  using Buckets = LogBuckets<6, 36>;

  static uint64_t Middle(size_t bucket);

  std::array<uint64_t, Buckets::kCount> fBuckets{};
  uint64_t fCount = 0;
};

// Where a frame is on its way to the display, as a swapchain image is in one state at a
// time. A frame that has ended has a FrameFate instead.
//
//   (handed over) --> Drawn --the display takes it--> Taken --its picture is shown--> Shown
//   Drawn --a newer frame is handed over first--> Replaced
//   Drawn --the window takes a new size--> Stale
//   Taken --the display gives it up--> Replaced, Stale or Hidden
//   Taken --a newer frame is shown (frames are shown in order)--> Replaced
//   Drawn, Taken --the window ends--> Pending
enum class FrameState {
  // In the window's store, not yet taken by the display.
  Drawn,
  // With the display: being drawn, or its picture on its way to the screen.
  Taken,
};

// The record of one window's frames, from their hand-over to their end: the window's
// queue to the display. It holds the frames on their way (one in the store, and those the
// display has taken) and counts those that have ended. Every member takes the record's
// own mutex, so any thread may call any of them: the store and the display's thread
// report, the window's reads and ends it. Calls about a frame that is not on its way
// (ended already, or never handed over) do nothing, so a display may report a picture
// drawn again, or an answer that comes late.
class PictureRecord {
 public:
  using Clock = std::chrono::steady_clock;

  // Frames on the way that the record keeps at most: a display that loses track of its
  // pictures cannot make it grow, the oldest then ends stale.
  static constexpr size_t kMostOnTheirWay = 64;

  // Frame `frame` (counted from 1, each one higher than the last) was handed over at
  // `drawn`: Drawn. A frame still Drawn ends Replaced.
  void Drawn(uint64_t frame, Clock::time_point drawn);
  // The display took frame `frame` for a picture: Drawn to Taken.
  void Taken(uint64_t frame);
  // The window took a new size: a frame still Drawn ends Stale.
  void Resized();
  // A picture of frame `frame` was shown at `shown`; its latency runs from the hand-over
  // that Drawn() noted. Only the first picture of a frame counts. Older frames still on
  // their way end Replaced: frames are shown in the order they were drawn.
  void Shown(uint64_t frame, Clock::time_point shown, PictureClock clock);
  // The display gave frame `frame` up without a picture: it ends as `fate` (Replaced,
  // Stale or Hidden; any other counts as Replaced).
  void Discarded(uint64_t frame, FrameFate fate, PictureClock clock);
  // Nothing of the window can be seen from `since` on / it can be from `at` on, as the
  // display tells it; the time between is the window's time hidden. A frame that ends
  // Hidden starts that time too, where the display has not, and a picture shown later
  // than its start ends it.
  void Unseen(Clock::time_point since);
  void Seen(Clock::time_point at);
  // The window's end, once nothing hands frames over any more: every frame on its way
  // ends Pending, and nothing ends after it (a frame handed over later ends Pending at
  // once). The figures are final from here on.
  void End();
  // Where frame `frame` is, or nothing when it is not on its way.
  std::optional<FrameState> StateOf(uint64_t frame) const;
  PresentationFigures Figures() const;
  // The creator, before the record is shared: who hears each frame's end (none: null).
  void Observe(FrameObserver* observer) { fObserver = observer; }

 private:
  struct OnItsWay {
    uint64_t frame;
    Clock::time_point drawn;
    FrameState state;
  };

  // Under fMutex: ends the frame at `at` in fOnTheirWay.
  void EndLocked(std::deque<OnItsWay>::iterator at, FrameFate fate, Clock::time_point shown = {});
  void SeenLocked(Clock::time_point at);
  std::deque<OnItsWay>::iterator FindLocked(uint64_t frame);
  std::deque<OnItsWay>::const_iterator FindLocked(uint64_t frame) const;

  mutable std::mutex fMutex;
  FrameObserver* fObserver = nullptr;
  // Oldest first.
  std::deque<OnItsWay> fOnTheirWay;
  bool fEnded = false;
  uint64_t fFrames = 0, fShown = 0, fDiscarded = 0, fPending = 0;
  PictureClock fClock = PictureClock::None;
  LatencyHistogram fLatencies;
  // Since when nothing of the window can be seen, while that lasts; and the time hidden
  // before.
  std::optional<Clock::time_point> fUnseenSince;
  Clock::duration fHidden{};
};

}  // namespace lumvex::kit
