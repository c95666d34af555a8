#include "picture.h"

#include <algorithm>
#include <cstring>

namespace lumvex {

namespace {

// One source pixel's share of an output pixel along one axis.
struct Share {
  int32_t index;
  int64_t weight;
};

// For each of `to` output pixels along an axis of `from` source pixels: the source pixels
// it covers and by how much. Measured in 1/to of a source pixel, output pixel o covers
// [o * from, (o + 1) * from) and source pixel i covers [i * to, (i + 1) * to), so the
// weights are whole numbers and those of one output pixel add up to `from`.
std::vector<std::vector<Share>> Shares(int32_t from, int32_t to) {
  std::vector<std::vector<Share>> shares(static_cast<size_t>(to));
  for (int32_t o = 0; o < to; ++o) {
    const int64_t begin = int64_t{o} * from, end = begin + from;
    for (int64_t i = begin / to; i * to < end; ++i) {
      const int64_t weight = std::min(end, (i + 1) * to) - std::max(begin, i * to);
      shares[static_cast<size_t>(o)].push_back({static_cast<int32_t>(i), weight});
    }
  }
  return shares;
}

}  // namespace

Picture Crop(const uint8_t* image, int32_t imageWidth, int32_t left, int32_t top, int32_t width,
             int32_t height) {
  Picture out{width, height, std::vector<uint8_t>(size_t{4} * width * height)};
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* row = image + (size_t{4} * imageWidth * (top + y)) + size_t{4} * left;
    std::memcpy(&out.bgra[size_t{4} * width * y], row, size_t{4} * width);
  }
  return out;
}

Picture ResampleArea(const Picture& source, int32_t width, int32_t height) {
  const auto columns = Shares(source.width, width);
  const auto rows = Shares(source.height, height);
  const int64_t total = int64_t{source.width} * source.height;
  Picture out{width, height, std::vector<uint8_t>(size_t{4} * width * height)};
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      int64_t sum[4] = {0, 0, 0, 0};
      for (const Share& r : rows[static_cast<size_t>(y)]) {
        const uint8_t* row = &source.bgra[size_t{4} * source.width * r.index];
        for (const Share& c : columns[static_cast<size_t>(x)]) {
          const uint8_t* px = row + size_t{4} * c.index;
          for (int b = 0; b < 4; ++b) sum[b] += r.weight * c.weight * px[b];
        }
      }
      uint8_t* dst = &out.bgra[(static_cast<size_t>(width) * y + x) * 4];
      for (int b = 0; b < 4; ++b) dst[b] = static_cast<uint8_t>((2 * sum[b] + total) / (2 * total));
    }
  }
  return out;
}

}  // namespace lumvex
