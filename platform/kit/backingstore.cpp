#include "kit/backingstore.h"

#include <algorithm>
#include <cstring>

namespace lumvex::kit {

PixelRect PixelRect::Intersect(const PixelRect& o) const {
  return {std::max(left, o.left), std::max(top, o.top), std::min(right, o.right),
          std::min(bottom, o.bottom)};
}

namespace {

// The source coordinate for destination offset d of `to` pixels scaled from `from`.
int32_t SourceOffset(int64_t d, int64_t from, int64_t to) {
  return static_cast<int32_t>(((2 * d + 1) * from) / (2 * to));
}

// The image's column (or row) for destination column x: the reference rule, with the
// image's nearest edge standing in for anything beyond it.
int32_t SourceColumn(int32_t x, PixelRect source, PixelRect destination, int32_t imageWidth) {
  const int32_t sx =
      source.left + SourceOffset(x - destination.left, source.Width(), destination.Width());
  return std::clamp(sx, 0, imageWidth - 1);
}

int32_t SourceRow(int32_t y, PixelRect source, PixelRect destination, int32_t imageHeight) {
  const int32_t sy =
      source.top + SourceOffset(y - destination.top, source.Height(), destination.Height());
  return std::clamp(sy, 0, imageHeight - 1);
}

PixelRect Bounds(int32_t width, int32_t height) { return {0, 0, width - 1, height - 1}; }

// The pixels a draw writes within `bounds`.
PixelRect Area(const BitmapDraw& d, PixelRect bounds) {
  return d.destination.Intersect(d.clip).Intersect(bounds);
}

}  // namespace

void ScaleNearest(const uint8_t* image, int32_t imageWidth, int32_t imageHeight,
                  int32_t bytesPerRow, PixelRect source, Image& target, PixelRect destination,
                  PixelRect clip) {
  const PixelRect area = destination.Intersect(clip).Intersect(Bounds(target.width, target.height));
  if (area.IsEmpty() || source.IsEmpty() || imageWidth <= 0 || imageHeight <= 0) return;
  for (int32_t y = area.top; y <= area.bottom; ++y) {
    const uint8_t* row =
        image +
        static_cast<ptrdiff_t>(SourceRow(y, source, destination, imageHeight)) * bytesPerRow;
    uint32_t* out = &target.pixels[static_cast<size_t>(y) * static_cast<size_t>(target.width)];
    for (int32_t x = area.left; x <= area.right; ++x) {
      std::memcpy(&out[x], row + 4 * SourceColumn(x, source, destination, imageWidth), 4);
    }
  }
}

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
    std::lock_guard guard(fMutex);
    CopyIfChangedLocked(scene);
  }
  Image image{
      scene.width, scene.height,
      std::vector<uint32_t>(static_cast<size_t>(scene.width) * static_cast<size_t>(scene.height))};
  Compositor().Draw(scene, Canvas{image.pixels.data(), image.width, image.height, image.width});
  return image;
}

void Compositor::Draw(const Scene& scene, const Canvas& canvas) {
  const PixelRect whole = Bounds(canvas.width, canvas.height);
  if (whole.IsEmpty()) return;
  const PixelRect bounds = whole.Intersect(Bounds(scene.width, scene.height));
  // Draws below the last one that covers the whole canvas cannot show.
  size_t first = scene.draws.size();
  while (first > 0 && Area(scene.draws[first - 1], bounds) != whole) --first;
  if (first == 0) {
    for (int32_t y = 0; y < canvas.height; ++y) {
      uint32_t* row = canvas.pixels + y * canvas.pitch;
      std::fill(row, row + canvas.width, BackingStore::kBackground | fFourth);
    }
  } else {
    --first;
  }
  for (size_t i = first; i < scene.draws.size(); ++i) {
    const PixelRect area = Area(scene.draws[i], bounds);
    if (!area.IsEmpty()) DrawOne(scene.draws[i], area, canvas);
  }
}

void Compositor::DrawOne(const BitmapDraw& d, PixelRect area, const Canvas& canvas) {
  const std::vector<int32_t>& columns = Columns(d, area);
  const size_t rowBytes = 4 * static_cast<size_t>(area.Width());
  int32_t lastRow = -1;
  for (int32_t y = area.top; y <= area.bottom; ++y) {
    uint32_t* out = canvas.pixels + y * canvas.pitch + area.left;
    const int32_t sy = SourceRow(y, d.source, d.destination, d.imageHeight) - d.part.top;
    if (sy == lastRow) {
      // An enlarged row repeats: the row above is already this one.
      std::memcpy(out, out - canvas.pitch, rowBytes);
      continue;
    }
    lastRow = sy;
    const uint32_t* in = &d.pixels[static_cast<size_t>(sy) * static_cast<size_t>(d.part.Width())];
    for (size_t x = 0; x < columns.size(); ++x) out[x] = in[columns[x]] | fFourth;
  }
}

const std::vector<int32_t>& Compositor::Columns(const BitmapDraw& d, PixelRect area) {
  if (area == fColumnsArea && d.source == fColumnsSource && d.destination == fColumnsDestination &&
      d.part == fColumnsPart && d.imageWidth == fColumnsImageWidth) {
    return fColumns;
  }
  fColumns.resize(static_cast<size_t>(area.Width()));
  for (int32_t x = area.left; x <= area.right; ++x) {
    fColumns[static_cast<size_t>(x - area.left)] =
        SourceColumn(x, d.source, d.destination, d.imageWidth) - d.part.left;
  }
  fColumnsArea = area;
  fColumnsSource = d.source;
  fColumnsDestination = d.destination;
  fColumnsPart = d.part;
  fColumnsImageWidth = d.imageWidth;
  return fColumns;
}

}  // namespace lumvex::kit
