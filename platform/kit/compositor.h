// A window's content as the kit keeps it (a list of recorded drawing calls over the
// background), and the compositor that draws it at the window's size.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "kit/pixels.h"

namespace lumvex::kit {

// One DrawBitmap as the store keeps it. `pixels` is the part of the bitmap that the source
// rectangle reaches (`part`, in the bitmap's coordinates, at least one pixel), rows
// without gaps; the rectangles are those of the call, in the bitmap's and the window's
// coordinates.
struct BitmapDraw {
  std::vector<uint32_t> pixels;
  PixelRect part{0, 0, -1, -1};
  int32_t imageWidth = 0, imageHeight = 0;
  PixelRect source{0, 0, -1, -1}, destination{0, 0, -1, -1}, clip{0, 0, -1, -1};
};

// The pixels a draw writes within `bounds`.
inline PixelRect Area(const BitmapDraw& d, PixelRect bounds) {
  return d.destination.Intersect(d.clip).Intersect(bounds);
}

// The newest frame that a content holds: its number, counted from 1 (0: none, as after a
// resize), and when it was handed over.
struct FrameStamp {
  uint64_t frame = 0;
  std::chrono::steady_clock::time_point drawn{};
};

// The window's content: `width` x `height` pixels of background with the draws over it in
// order. `serial` changes whenever the content does.
struct Scene {
  int32_t width = 0, height = 0;
  std::vector<BitmapDraw> draws;
  uint64_t serial = 0;
  FrameStamp stamp;
};

// Draws scenes onto canvases for one window's display: the fast form of ScaleNearest, with
// a table of source columns kept from picture to picture while the geometry stays, and
// each destination row that repeats the one above it copied whole.
class Compositor {
 public:
  // The fourth byte of every pixel a compositor writes: the scene's own, or 0xff for a
  // display that reads it as alpha (the scene's pixels keep the 0 of the frames).
  enum class FourthByte { kAsDrawn, kOpaque };

  explicit Compositor(FourthByte fourth = FourthByte::kAsDrawn)
      : fFourth(fourth == FourthByte::kOpaque ? 0xff000000u : 0u) {}

  // Draws `scene` onto `canvas`, its pixel (0, 0) on the canvas's; parts of the canvas the
  // scene does not reach get the background.
  void Draw(const Scene& scene, const Canvas& canvas);

 private:
  void DrawOne(const BitmapDraw& draw, PixelRect area, const Canvas& canvas);
  const std::vector<int32_t>& Columns(const BitmapDraw& draw, PixelRect area);

  // Ored into every pixel written.
  uint32_t fFourth;
  std::vector<int32_t> fColumns;
  // What fColumns was made for.
  PixelRect fColumnsArea{0, 0, -1, -1}, fColumnsSource{0, 0, -1, -1};
  PixelRect fColumnsDestination{0, 0, -1, -1}, fColumnsPart{0, 0, -1, -1};
  int32_t fColumnsImageWidth = 0;
};

}  // namespace lumvex::kit
