/*
 * Scales by nearest pixel: ScaleNearest() cuts the destination down to what may be written, then
 * asks SourceRow() once a row and SourceColumn() once a pixel which source pixel to copy. Both use
 * SourceOffset() for the centre rule and then clamp to the image.
 */
#include "kit/pixels.h"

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
  // The 64-bit parameters keep the products from overflowing 32 bits. From 2 pixels to 4, offsets
  // 0 to 3 give 2/8, 6/8, 10/8 and 14/8, so 0, 0, 1, 1.
  return static_cast<int32_t>(((2 * d + 1) * from) / (2 * to));
}
}  // namespace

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

void ScaleNearest(const uint8_t* image, int32_t imageWidth, int32_t imageHeight,
                  int32_t bytesPerRow, PixelRect source, Image& target, PixelRect destination,
                  PixelRect clip) {
  // Bounds() keeps the writes inside target.pixels; a non-empty area also means a destination at
  // least one pixel wide and high, so SourceOffset() never divides by zero.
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

}  // namespace lumvex::kit
