// Pictures for the frames tool beyond the whole frame: a rectangle cut out of a frame and
// an area-average resampling. Both work in integers, so every output byte follows from
// the frame's bytes alone, on any machine and any build.
#pragma once

#include <cstdint>
#include <vector>

namespace lumvex {

// 4 bytes a pixel (blue, green, red, fourth), rows from the top without gaps.
struct Picture {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> bgra;
};

// The `width` x `height` rectangle at (left, top) of a picture of `imageWidth` columns,
// which must hold it.
Picture Crop(const uint8_t* image, int32_t imageWidth, int32_t left, int32_t top, int32_t width,
             int32_t height);

// `source` resampled to `width` x `height` (each at least 1): each output pixel is the
// average of the source area it covers, every source pixel weighted by how much of it
// lies inside, rounded to the nearest byte (halves up). Each byte of the pixel is
// averaged on its own. A size equal to the source's gives the source.
Picture ResampleArea(const Picture& source, int32_t width, int32_t height);

}  // namespace lumvex
