/*
 * Draws and resizes edit one scene under fMutex and raise its serial; a taker compares that serial
 * with the one in its own copy, so an unchanged scene costs it no pixel copying. DrawBitmap sets
 * fUntaken to the new frame's number, and a take or a resize clears it and wakes Wait(). The
 * record hears of all three under the same mutex, so in the scene's order.
 */
#include "kit/backingstore.h"

#include <algorithm>
#include <cstring>

namespace lumvex::kit {

BackingStore::BackingStore(int32_t width, int32_t height) { Resize(width, height); }

void BackingStore::Resize(int32_t width, int32_t height) {
  std::lock_guard guard(fMutex);
  fScene.width = std::max(width, 0);
  fScene.height = std::max(height, 0);
  for (BitmapDraw& d : fScene.draws) fSpare.push_back(std::move(d.pixels));
  fScene.draws.clear();
  ++fScene.serial;
  fScene.stamp = {};
  fRecord.Resized();
  fUntaken = 0;
  fTaken.notify_all();
}

void BackingStore::DrawBitmap(const uint8_t* image, int32_t imageWidth, int32_t imageHeight,
                              int32_t bytesPerRow, PixelRect source, PixelRect destination,
                              PixelRect clip) {
  // An image without pixels must end here: std::clamp with an upper limit of -1 under a lower
  // limit of 0 is undefined.
  if (source.IsEmpty() || imageWidth <= 0 || imageHeight <= 0) return;
  // Every source pixel the scaling can reach: the source clamped to the image, as each
  // coordinate is.
  const PixelRect part{
      std::clamp(source.left, 0, imageWidth - 1), std::clamp(source.top, 0, imageHeight - 1),
      std::clamp(source.right, 0, imageWidth - 1), std::clamp(source.bottom, 0, imageHeight - 1)};
  std::lock_guard guard(fMutex);
  const PixelRect bounds = Bounds(fScene.width, fScene.height);
  BitmapDraw draw;
  draw.part = part;
  draw.imageWidth = imageWidth;
  draw.imageHeight = imageHeight;
  draw.source = source;
  draw.destination = destination;
  draw.clip = clip;
  const PixelRect area = Area(draw, bounds);
  // A draw that touches nothing makes no frame: the serial stays, and its thread gets nothing new
  // to wait for.
  if (area.IsEmpty()) return;
  // Copy mode replaces what lies below: a draw wholly under this one can never show again.
  std::erase_if(fScene.draws, [&](BitmapDraw& d) {
    if (!area.Contains(Area(d, bounds))) return false;
    fSpare.push_back(std::move(d.pixels));
    return true;
  });
  if (!fSpare.empty()) {
    draw.pixels = std::move(fSpare.back());
    fSpare.pop_back();
  }
  // Rectangles include their last row and column: a source over columns 12 to 15 of an image 10
  // wide clamps to column 9 alone, so each row keeps one pixel.
  draw.pixels.resize(static_cast<size_t>(part.Width()) * static_cast<size_t>(part.Height()));
  for (int32_t y = part.top; y <= part.bottom; ++y) {
    std::memcpy(&draw.pixels[static_cast<size_t>(y - part.top) * static_cast<size_t>(part.Width())],
                image + static_cast<ptrdiff_t>(y) * bytesPerRow + 4 * part.left,
                4 * static_cast<size_t>(part.Width()));
  }
  fScene.draws.push_back(std::move(draw));
  ++fScene.serial;
  fScene.stamp = {++fFrames, std::chrono::steady_clock::now()};
  fRecord.Drawn(fScene.stamp.frame, fScene.stamp.drawn);
  fUntaken = fScene.stamp.frame;
}

bool BackingStore::TakeIfChanged(Scene& out) {
  std::lock_guard guard(fMutex);
  if (!CopyIfChangedLocked(out)) return false;
  // Under the store's mutex: a newer frame handed over after the copy finds this one
  // Taken, not still Drawn.
  if (out.stamp.frame != 0) fRecord.Taken(out.stamp.frame);
  fUntaken = 0;
  fTaken.notify_all();
  return true;
}

void BackingStore::Wait() {
  KillableWait blocked(this);
  std::unique_lock guard(fMutex);
  fTaken.wait(guard, [&] { return fUntaken == 0 || fStopped || Killed(); });
}

// The lock closes the gap between a waiter's test and its sleep: a kill noted before this call is
// either seen by the test or followed by a notify that reaches the sleeper.
void BackingStore::WakeWaiters() {
  std::lock_guard guard(fMutex);
  fTaken.notify_all();
}

void BackingStore::StopWaiting() {
  std::lock_guard guard(fMutex);
  fStopped = true;
  fTaken.notify_all();
}

bool BackingStore::CopyIfChangedLocked(Scene& out) const {
  // The constructor's Resize() has already raised the serial to 1, so a fresh Scene, with serial
  // 0, is filled on its first take.
  if (out.serial == fScene.serial) return false;
  out.width = fScene.width;
  out.height = fScene.height;
  out.serial = fScene.serial;
  out.stamp = fScene.stamp;
  out.draws.resize(fScene.draws.size());
  for (size_t i = 0; i < fScene.draws.size(); ++i) {
    const BitmapDraw& from = fScene.draws[i];
    BitmapDraw& to = out.draws[i];
    // assign() keeps the buffer the display already has.
    to.pixels.assign(from.pixels.begin(), from.pixels.end());
    to.part = from.part;
    to.imageWidth = from.imageWidth;
    to.imageHeight = from.imageHeight;
    to.source = from.source;
    to.destination = from.destination;
    to.clip = from.clip;
  }
  return true;
}

Image BackingStore::Snapshot() const {
  Scene scene;
  {
    // The lock covers only the copy, so the drawing below holds up no other thread. fUntaken stays
    // as it is: a snapshot is no take.
    std::lock_guard guard(fMutex);
    CopyIfChangedLocked(scene);
  }
  Image image{
      scene.width, scene.height,
      std::vector<uint32_t>(static_cast<size_t>(scene.width) * static_cast<size_t>(scene.height))};
  Compositor().Draw(scene, Canvas{image.pixels.data(), image.width, image.height, image.width});
  return image;
}

}  // namespace lumvex::kit
