// What a window shows, kept as a display server keeps it: the drawing calls made into the
// window since its last resize, each with its own copy of the pixels it reads, over the
// background. Drawing threads record calls; the display thread takes the newest list and
// draws it at the window's size, only for the pictures it shows. So what a drawing call
// costs its caller depends on what it draws from, not on the window's size, and no
// window-sized image ever changes hands.
//
// Every member of BackingStore takes the store's own mutex, held only for copies of the
// recorded calls' source pixels, so any thread may call any of them.
//
// Each drawing call is a frame, and the store is the first place of the window's queue to
// the display (kit/presentation.h: PictureRecord, FrameState). It holds at most one frame
// not yet taken: a newer one replaces it, and a resize makes it stale, since it was drawn
// for the old size. In the present modes whose drawer waits for the take (fifo, immediate;
// PresentPolicy::drawerWaitsForTake) a drawing thread waits, before it next takes a kit lock, until the store holds no frame
// of its own that the display has not taken: the display takes every frame, in order,
// that no resize made stale, and the wait ends as soon as no take is due (a resize, the
// window's end).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "kit/compositor.h"
#include "kit/presentation.h"
#include "kit/presentmode.h"
#include "kit/threads.h"

namespace lumvex::kit {

class BackingStore final : public DeferredWait {
 public:
  static constexpr uint32_t kBackground = kit::kBackground;

  BackingStore(int32_t width, int32_t height);

  // The creator, before the store is shared; the default mode until then.
  void SetPresentMode(PresentMode mode) { fPolicy = &PolicyOf(mode); }
  // What the mode means to the drawing thread and the display: ask it, not the mode.
  const PresentPolicy& Policy() const { return *fPolicy; }

  // Changes the size; every pixel becomes background. A frame not taken yet ends stale,
  // and a drawing thread waiting for its take goes on.
  void Resize(int32_t width, int32_t height);
  // Records ScaleNearest of the image into the store, clipped to the store and to `clip`.
  // Copies the source's pixels (nothing else of the image), and forgets earlier draws that
  // this one covers. Allocates only while the draws grow past their largest size so far.
  void DrawBitmap(const uint8_t* image, int32_t imageWidth, int32_t imageHeight,
                  int32_t bytesPerRow, PixelRect source, PixelRect destination, PixelRect clip);
  // Copies the content into `out` when it changed since `out` was taken from this store;
  // returns whether it copied. The display's half of the hand-over, for the one display
  // thread of the store: the newest frame is Taken from here on.
  bool TakeIfChanged(Scene& out);
  // The newest content drawn at the store's size, as the display draws it.
  Image Snapshot() const;

  // A drawing thread that holds no kit lock, in a mode whose drawer waits for the take
  // (fifo, immediate): waits until the
  // store holds no frame that the display has not taken (it took it, or a resize made it
  // stale), or the display stops taking any, or the thread is killed.
  void Wait() override;
  void WakeWaiters() override;
  // The display takes no more frames (its window is going): nothing waits for it.
  void StopWaiting();

  // The display thread: a picture of the content stamped `stamp` was shown at `when`, or
  // the display gave the frame up without a picture, as `fate` says; timed by `clock`.
  void PictureShown(const FrameStamp& stamp, std::chrono::steady_clock::time_point when,
                    PictureClock clock) {
    fRecord.Shown(stamp.frame, when, clock);
  }
  void PictureDiscarded(const FrameStamp& stamp, FrameFate fate, PictureClock clock) {
    fRecord.Discarded(stamp.frame, fate, clock);
  }
  // The display thread: nothing of the window can be seen from `since` on / it can again
  // from `at` on (PictureRecord::Unseen, Seen).
  void WindowUnseen(std::chrono::steady_clock::time_point since) { fRecord.Unseen(since); }
  void WindowSeen(std::chrono::steady_clock::time_point at) { fRecord.Seen(at); }
  // The window's thread, once nothing draws into the store any more: every frame still on
  // its way ends pending, and the figures are final.
  void EndFrames() { fRecord.End(); }
  std::optional<FrameState> StateOf(uint64_t frame) const { return fRecord.StateOf(frame); }
  PresentationFigures Figures() const { return fRecord.Figures(); }
  // The creator, before the store is shared: who hears each frame's end.
  void Observe(FrameObserver* observer) { fRecord.Observe(observer); }

 private:
  // Under fMutex: the content into `out` when it changed since `out` was taken; whether
  // it copied.
  bool CopyIfChangedLocked(Scene& out) const;

  mutable std::mutex fMutex;
  Scene fScene;
  const PresentPolicy* fPolicy = &PolicyOf(kDefaultPresentMode);
  // The frame in the store that the display has not taken (0: none).
  uint64_t fUntaken = 0;
  uint64_t fFrames = 0;
  bool fStopped = false;
  std::condition_variable fTaken;
  // Buffers of forgotten draws, kept for the next ones.
  std::vector<std::vector<uint32_t>> fSpare;
  PictureRecord fRecord;
};

}  // namespace lumvex::kit
