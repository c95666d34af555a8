// Pixels in memory, and the reference rule by which the kit scales them: plain data and
// arithmetic, apart from the window's queue to the display.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumvex::kit {

// The background of new or uncovered pixels: white.
inline constexpr uint32_t kBackground = 0x00ffffff;

// A rectangle of whole pixels, both edges inside it.
struct PixelRect {
  int32_t left, top, right, bottom;
  int32_t Width() const { return right - left + 1; }
  int32_t Height() const { return bottom - top + 1; }
  bool IsEmpty() const { return left > right || top > bottom; }
  PixelRect Intersect(const PixelRect& o) const;
  bool Contains(const PixelRect& o) const {
    return o.IsEmpty() ||
           (left <= o.left && top <= o.top && right >= o.right && bottom >= o.bottom);
  }
  bool operator==(const PixelRect&) const = default;
};

// Pixels of 4 bytes (blue, green, red, fourth) held as little-endian 32-bit words, rows
// from the top without gaps.
struct Image {
  int32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;
};

// Where pixels are drawn: `width` x `height` words, rows `pitch` words apart.
struct Canvas {
  uint32_t* pixels;
  int32_t width, height;
  ptrdiff_t pitch;
};

// The reference scaling, a pixel at a time: the `source` rectangle of a 4-byte-a-pixel
// image into the `destination` rectangle of `target`, writing only the pixels inside
// `clip`. Destination pixel x takes the source pixel whose span holds x's centre:
// source.left + ((2 (x - destination.left) + 1) * sourceWidth) / (2 * destinationWidth).
// Source pixels outside the image repeat its nearest edge.
void ScaleNearest(const uint8_t* image, int32_t imageWidth, int32_t imageHeight,
                  int32_t bytesPerRow, PixelRect source, Image& target, PixelRect destination,
                  PixelRect clip);

// The image's column (or row) for destination column x (row y) under the reference rule,
// with the image's nearest edge standing in for anything beyond it.
int32_t SourceColumn(int32_t x, PixelRect source, PixelRect destination, int32_t imageWidth);
int32_t SourceRow(int32_t y, PixelRect source, PixelRect destination, int32_t imageHeight);
// The rectangle of a `width` x `height` image.
inline PixelRect Bounds(int32_t width, int32_t height) { return {0, 0, width - 1, height - 1}; }

}  // namespace lumvex::kit
