// The pixels of a window's content area, shared between the threads that draw into the
// window and the display thread that shows them. Every member takes the store's own
// mutex, so any thread may call any of them; the display never reads the pixels while a
// drawing call is writing them, and reads them only through CopyIfChanged().
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace lumvex::kit {

// A rectangle of whole pixels, both edges inside it.
struct PixelRect {
  int32_t left, top, right, bottom;
  int32_t Width() const { return right - left + 1; }
  int32_t Height() const { return bottom - top + 1; }
  bool IsEmpty() const { return left > right || top > bottom; }
  PixelRect Intersect(const PixelRect& o) const;
};

// Pixels of 4 bytes (blue, green, red, fourth) held as little-endian 32-bit words, rows
// from the top without gaps.
struct Image {
  int32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;
};

// Nearest-neighbour scaling of the `source` rectangle of a 4-byte-a-pixel image into
// the `destination` rectangle of `target`, writing only the pixels inside `clip`.
// Destination pixel x takes the source pixel whose span holds x's centre:
// source.left + ((2 (x - destination.left) + 1) * sourceWidth) / (2 * destinationWidth).
// Source pixels outside the image repeat its nearest edge.
void ScaleNearest(const uint8_t* image, int32_t imageWidth, int32_t imageHeight,
                  int32_t bytesPerRow, PixelRect source, Image& target, PixelRect destination,
                  PixelRect clip);

class BackingStore {
 public:
  // The background of new or uncovered pixels: white.
  static constexpr uint32_t kBackground = 0x00ffffff;

  BackingStore(int32_t width, int32_t height);

  // Changes the size; every pixel becomes background.
  void Resize(int32_t width, int32_t height);
  // ScaleNearest into the store, clipped to the store and to `clip`.
  void DrawScaled(const uint8_t* image, int32_t imageWidth, int32_t imageHeight,
                  int32_t bytesPerRow, PixelRect source, PixelRect destination, PixelRect clip);
  // Copies the pixels into `out` when they changed since the last copy; returns whether
  // it copied. The display's half of the hand-over.
  bool CopyIfChanged(Image& out);
  // A copy of the pixels as they are.
  Image Snapshot() const;

 private:
  mutable std::mutex fMutex;
  Image fImage;
  bool fChanged = true;
};

}  // namespace lumvex::kit
