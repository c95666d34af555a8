// The frame-buffer view: owns an offscreen bitmap whose pixel memory the render thread
// writes directly, and draws the whole bitmap scaled over its own bounds when asked.
#pragma once

#include <Bitmap.h>
#include <View.h>

#include <chrono>

class FBView : public BView {
 public:
  // The creator's thread. A view with frame `frame` over a width x height frame buffer;
  // not yet attached to a window.
  FBView(BRect frame, int width, int height);
  // The buffer's size is the frame's extent rounded up (without the +1 of inclusive
  // pixel edges).
  explicit FBView(BRect frame);
  // The window's thread, after every thread that uses the buffer has ended. Frees the
  // bitmap and its drawing view.
  ~FBView() override;

  // The render thread. Draws the whole frame buffer scaled to the view's bounds; returns
  // without drawing when the window cannot be locked.
  void Paint();

  // The render thread, before its first Paint(): each Paint() notes when it got the
  // window's lock, where the render thread waits while the display has not taken the
  // frame before (fifo and immediate present modes).
  void TimeLocks() { fTimesLocks = true; }
  // The render thread: when the last Paint() that got the window's lock got it.
  std::chrono::steady_clock::time_point LockedAt() const { return fLockedAt; }

  // Any thread. The first byte of the pixel memory (4 bytes a pixel, rows from the top),
  // or null; its size in pixels, or 0.
  uint8* GetBuffer();
  int GetBufferSize();
  // Any thread. The buffer's size as constructed.
  int Width() { return fWidth; }
  int Height() { return fHeight; }

 private:
  int32 fWidth;
  int32 fHeight;
  BView* fBufferView;
  BBitmap* fBitmap;
  bool fTimesLocks = false;
  std::chrono::steady_clock::time_point fLockedAt{};
};
