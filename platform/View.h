// A rectangle of a window (or of a bitmap's drawing context) that draws.
#pragma once

#include "GraphicsDefs.h"
#include "Handler.h"
#include "Rect.h"

class BBitmap;
class BWindow;

// Resizing mode: the view's edges keep their distance to its parent's edges.
constexpr uint32 B_FOLLOW_ALL_SIDES = 0x1234;

// View flags. Accepted and kept; the kit draws only when asked to.
enum : uint32 {
  B_FRAME_EVENTS = 0x04000000,
  B_PULSE_NEEDED = 0x10000000,
  B_WILL_DRAW = 0x20000000,
};

class BView : public BHandler {
 public:
  BView(BRect frame, const char* name, uint32 resizingMode, uint32 flags);
  ~BView() override;

  // The thread holding the view's looper lock, or the creator before the view is shared.
  // The view's rectangle moved to (0, 0) / in its parent's coordinates.
  BRect Bounds() const;
  BRect Frame() const { return fFrame; }
  uint32 ResizingMode() const { return fResizingMode; }
  uint32 Flags() const { return fFlags; }

  // Any thread. The window the view is attached to, or null.
  BWindow* Window() const { return fWindow; }

  // The thread holding the view's looper lock.
  void SetDrawingMode(drawing_mode mode) { fDrawingMode = mode; }
  drawing_mode DrawingMode() const { return fDrawingMode; }

  // The thread holding the view's window locked. Draws the `source` rectangle of the
  // bitmap scaled (nearest neighbour) into the `destination` rectangle of the view,
  // clipped to the view: the window's backing store records the call with a copy of the
  // source's pixels, and the display draws it at the window's size in its next picture.
  // The cost is that of the copy, whatever the window's size. Draws nothing for a view
  // without a window or a bitmap without pixels. Each call is a frame: in the present
  // modes that show every frame, the caller waits, before it next takes a kit lock (its
  // next LockLooper()), until the display has taken the frame (see kit/presentation.h),
  // unless it runs a message loop.
  void DrawBitmap(const BBitmap* bitmap, BRect source, BRect destination);

 private:
  friend class BWindow;
  friend class BBitmap;

  BRect fFrame;
  uint32 fResizingMode;
  uint32 fFlags;
  drawing_mode fDrawingMode = B_OP_COPY;
  BWindow* fWindow = nullptr;
};
