// BView and BBitmap.
#include <Bitmap.h>
#include <View.h>
#include <Window.h>

#include <cmath>

#include "kit/backingstore.h"

namespace {

// Rounds each edge to the nearest whole number, halves away from zero (2.5 gives 3, -2.5 gives
// -3), and adds no 1 to right or bottom.
lumvex::kit::PixelRect ToPixels(BRect r) {
  return {static_cast<int32_t>(std::lround(r.left)), static_cast<int32_t>(std::lround(r.top)),
          static_cast<int32_t>(std::lround(r.right)), static_cast<int32_t>(std::lround(r.bottom))};
}

}  // namespace

BView::BView(BRect frame, const char* name, uint32 resizingMode, uint32 flags)
    : BHandler(name), fFrame(frame), fResizingMode(resizingMode), fFlags(flags) {}

BView::~BView() = default;

BRect BView::Bounds() const { return fFrame.OffsetToCopy(0.0f, 0.0f); }

void BView::DrawBitmap(const BBitmap* bitmap, BRect source, BRect destination) {
  if (fWindow == nullptr || bitmap == nullptr || bitmap->Bits() == nullptr) return;
  const BRect b = bitmap->Bounds();
  // The destination comes in the view's coordinates and the store draws in the window's: left 10
  // in a view whose frame starts at 20 becomes 30.
  const BRect inWindow(destination.left + fFrame.left, destination.top + fFrame.top,
                       destination.right + fFrame.left, destination.bottom + fFrame.top);
  fWindow->fStore->DrawBitmap(static_cast<const uint8_t*>(bitmap->Bits()), b.IntegerWidth() + 1,
                              b.IntegerHeight() + 1, bitmap->BytesPerRow(), ToPixels(source),
                              ToPixels(inWindow), ToPixels(fFrame));
  // Without a display the pixels still reach the store; only the notice and the wait are skipped.
  if (fWindow->fDisplay == nullptr) return;
  fWindow->fDisplay->ContentChanged(fWindow->fDisplayWindow);
  // Not here, holding the window's lock, which the window's thread needs to end the wait.
  if (fWindow->fStore->Policy().drawerWaitsForTake) {
    lumvex::kit::WaitBeforeNextLock(fWindow->fStore);
  }
}

BBitmap::BBitmap(BRect bounds, color_space space, bool acceptsViews, bool)
    : fBounds(bounds), fSpace(space) {
  // Any other color space or invalid bounds leaves fBits empty and fContext unset, so AddChild()
  // then ignores views.
  if (space != B_RGB32 || !bounds.IsValid()) return;
  // Four bytes per pixel without row padding: bounds from 0 to 639 span 640 pixels, so 2560 bytes.
  fBytesPerRow = 4 * (bounds.IntegerWidth() + 1);
  fBits.assign(static_cast<size_t>(fBytesPerRow) * static_cast<size_t>(bounds.IntegerHeight() + 1),
               0);
  if (acceptsViews) fContext = std::make_unique<BLooper>("bitmap drawing context");
}

// Views go first, while the looper AddChild() gave them still exists; members are destroyed after
// this body.
BBitmap::~BBitmap() {
  for (BView* view : fChildren) delete view;
}

void BBitmap::AddChild(BView* view) {
  // A view turned away here stays the caller's to delete.
  if (fContext == nullptr || view == nullptr) return;
  fChildren.push_back(view);
  view->SetLooper(fContext.get());
}
