// How a window's frames become pictures on the screen: the present mode a window is made
// with, and the record of what its display showed of them (how many pictures, how many
// the display discarded, and how long a frame waited from its hand-over to its picture).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace lumvex::kit {

// The modes with the meanings Vulkan gives them. A frame is one DrawBitmap into the window.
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

// Any thread. The modes' names: "mailbox", "fifo", "immediate".
const char* PresentModeName(PresentMode mode);
std::optional<PresentMode> PresentModeNamed(std::string_view name);

// Any thread. For a display's steady beat of one picture an `interval` (fifo mode): the
// first beat after `now` of the beat through `beat`, or `beat` itself while it is ahead.
std::chrono::steady_clock::time_point NextBeat(std::chrono::steady_clock::time_point beat,
                                               std::chrono::steady_clock::duration interval,
                                               std::chrono::steady_clock::time_point now);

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

// What the display showed of a window's frames.
struct PresentationFigures {
  // Pictures that brought a frame to the screen for the first time (a picture drawn again
  // for an uncovered window is not counted), and pictures the display was given but
  // never showed.
  uint64_t shown = 0, discarded = 0;
  // Over the shown pictures, from the frame's hand-over to its picture's showing; nothing
  // when no picture was timed.
  std::optional<std::chrono::microseconds> median, percentile99;
  PictureClock clock = PictureClock::None;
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
// a picture may come after a later frame has ended. Called on the window's display thread,
// or, for the frames still pending, on the thread that ends the window; it must not block
// and must not call into the kit.
class FrameObserver {
 public:
  virtual void FrameEnded(const FrameEnd& end) = 0;

 protected:
  ~FrameObserver() = default;
};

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
  static constexpr int kSubBits = 6;
  static constexpr int kOctaves = 36;  // from 2^43 µs (100 days) on, all share the last
  static constexpr size_t kBuckets = (kOctaves + 2) << kSubBits;

  static size_t Bucket(uint64_t micro);
  static uint64_t Middle(size_t bucket);

  std::array<uint64_t, kBuckets> fBuckets{};
  uint64_t fCount = 0;
};

// The record of one window's pictures. Every member takes the record's own mutex, so any
// thread may call any of them: the display's thread reports, the window's reads.
class PictureRecord {
 public:
  using Clock = std::chrono::steady_clock;

  // A picture of frame `frame` (counted from 1; 0 for content that holds no frame),
  // handed over at `drawn`, was shown at `shown`. Only the first picture of a frame
  // counts: frames are shown in the order they were drawn.
  void Shown(uint64_t frame, Clock::time_point drawn, Clock::time_point shown,
             PictureClock clock);
  // A picture of frame `frame` was given to the display, which never showed it.
  void Discarded(uint64_t frame, PictureClock clock);
  PresentationFigures Figures() const;
  // The creator, before the record is shared: who hears each frame's end (none: null).
  void Observe(FrameObserver* observer) { fObserver = observer; }

 private:
  mutable std::mutex fMutex;
  FrameObserver* fObserver = nullptr;
  uint64_t fLastShown = 0;
  uint64_t fShown = 0, fDiscarded = 0;
  PictureClock fClock = PictureClock::None;
  LatencyHistogram fLatencies;
};

}  // namespace lumvex::kit
