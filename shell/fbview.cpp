#include "fbview.h"

#include <cmath>

namespace {

constexpr uint32 kViewFlags = B_WILL_DRAW | B_FRAME_EVENTS | B_PULSE_NEEDED;

// Subtracts in double and rounds up: edges 100 and 300 give 200, edges 0 and 99.5 give 100.
int Extent(float from, float to) {
  return static_cast<int>(std::ceil(static_cast<double>(to) - static_cast<double>(from)));
}

}  // namespace

FBView::FBView(BRect frame, int width, int height)
    : BView(frame, "FBView", B_FOLLOW_ALL_SIDES, kViewFlags), fWidth(width), fHeight(height) {
  // The edges are inclusive pixel positions, so a width of 200 needs a right edge of 199.
  const BRect r(0.0f, 0.0f, static_cast<float>(width - 1), static_cast<float>(height - 1));
  fBufferView = new BView(r, "bufferView", B_FOLLOW_ALL_SIDES, 0);
  fBitmap = new BBitmap(r, B_RGB32, true, false);
  fBitmap->AddChild(fBufferView);
}

FBView::FBView(BRect frame)
    : FBView(frame, Extent(frame.left, frame.right), Extent(frame.top, frame.bottom)) {}

FBView::~FBView() {
  // The bitmap deletes the drawing view attached to it.
  delete fBitmap;
}

void FBView::Paint() {
  if (!LockLooper()) return;
  if (fTimesLocks) fLockedAt = std::chrono::steady_clock::now();
  // Unlocked below only if this lock was obtained.
  const bool bufferLocked = fBufferView->LockLooper();
  SetDrawingMode(B_OP_COPY);
  DrawBitmap(fBitmap, fBufferView->Bounds(), Bounds());
  if (bufferLocked) fBufferView->UnlockLooper();
  UnlockLooper();
}

uint8* FBView::GetBuffer() {
  return fBitmap == nullptr ? nullptr : static_cast<uint8*>(fBitmap->Bits());
}

int FBView::GetBufferSize() { return fBitmap == nullptr ? 0 : fBitmap->BitsLength() / 4; }
