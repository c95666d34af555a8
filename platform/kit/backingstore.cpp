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

// The source columns for every destination column, computed once per call rather than
// once per pixel.
std::vector<int32_t> SourceColumns(PixelRect source, PixelRect destination, PixelRect area,
                                   int32_t imageWidth) {
  std::vector<int32_t> columns(static_cast<size_t>(area.Width()));
  for (int32_t x = area.left; x <= area.right; ++x) {
    const int32_t sx =
        source.left + SourceOffset(x - destination.left, source.Width(), destination.Width());
    columns[static_cast<size_t>(x - area.left)] = std::clamp(sx, 0, imageWidth - 1);
  }
  return columns;
}

}  // namespace

void ScaleNearest(const uint8_t* image, int32_t imageWidth, int32_t imageHeight,
                  int32_t bytesPerRow, PixelRect source, Image& target, PixelRect destination,
                  PixelRect clip) {
  const PixelRect area =
      destination.Intersect(clip).Intersect({0, 0, target.width - 1, target.height - 1});
  if (area.IsEmpty() || source.IsEmpty() || imageWidth <= 0 || imageHeight <= 0) return;
  const std::vector<int32_t> columns = SourceColumns(source, destination, area, imageWidth);
  for (int32_t y = area.top; y <= area.bottom; ++y) {
    const int32_t sy = std::clamp(
        source.top + SourceOffset(y - destination.top, source.Height(), destination.Height()), 0,
        imageHeight - 1);
    const uint8_t* row = image + static_cast<ptrdiff_t>(sy) * bytesPerRow;
    uint32_t* out = &target.pixels[static_cast<size_t>(y) * static_cast<size_t>(target.width)];
    for (int32_t x = area.left; x <= area.right; ++x) {
      std::memcpy(&out[x], row + 4 * columns[static_cast<size_t>(x - area.left)], 4);
    }
  }
}

BackingStore::BackingStore(int32_t width, int32_t height) { Resize(width, height); }

void BackingStore::Resize(int32_t width, int32_t height) {
  std::lock_guard guard(fMutex);
  fImage.width = std::max(width, 0);
  fImage.height = std::max(height, 0);
  fImage.pixels.assign(static_cast<size_t>(fImage.width) * static_cast<size_t>(fImage.height),
                       kBackground);
  fChanged = true;
}

void BackingStore::DrawScaled(const uint8_t* image, int32_t imageWidth, int32_t imageHeight,
                              int32_t bytesPerRow, PixelRect source, PixelRect destination,
                              PixelRect clip) {
  std::lock_guard guard(fMutex);
  ScaleNearest(image, imageWidth, imageHeight, bytesPerRow, source, fImage, destination, clip);
  fChanged = true;
}

bool BackingStore::CopyIfChanged(Image& out) {
  std::lock_guard guard(fMutex);
  if (!fChanged) return false;
  out.width = fImage.width;
  out.height = fImage.height;
  out.pixels = fImage.pixels;
  fChanged = false;
  return true;
}

Image BackingStore::Snapshot() const {
  std::lock_guard guard(fMutex);
  return fImage;
}

}  // namespace lumvex::kit
