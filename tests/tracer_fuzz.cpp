// Differential fuzz target (libFuzzer): random camera positions, camera
// cells, shell radii and ray directions go to TracePixel and to the batched
// tracer on every SIMD target this CPU runs; any difference in any byte
// aborts.
//
// Input: one mode byte, then the camera position (3 x 4 bytes), the camera
// cell (3 x 4 bytes), the radius (4 bytes) and up to 64 directions of 12
// bytes. Each bit of the mode byte chooses, for one kind of value, between
// the raw bit patterns (infinities, NaN, -0, huge values) and values scaled
// into the ranges where the shapes are (cells within a few hundred of 0,
// radii the frame loop can produce, unit-sized directions).
#include <hwy/targets.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "renderer.h"
#include "tracer_batch.h"

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Has(size_t n) const { return pos_ + n <= size_; }
  uint32_t Word() {
    uint32_t w = 0;
    std::memcpy(&w, data_ + pos_, 4);
    pos_ += 4;
    return w;
  }
  // A float from raw bits, or from the word scaled to +-`range`.
  float Float(bool raw, float range) {
    const uint32_t w = Word();
    if (raw) {
      float f;
      std::memcpy(&f, &w, 4);
      return f;
    }
    return static_cast<float>(static_cast<int32_t>(w)) * (range / 2147483648.0f);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumvex;
  if (size < 1 + 7 * 4) return 0;
  const uint8_t mode = data[0];
  Reader in(data + 1, size - 1);
  RayBatch b;
  b.cameraPos.x = in.Float(mode & 1, 200.0f);
  b.cameraPos.y = in.Float(mode & 1, 200.0f);
  b.cameraPos.z = in.Float(mode & 1, 200.0f);
  auto cell = [&](uint32_t w) {
    return (mode & 2) ? static_cast<int32_t>(w) : static_cast<int32_t>(w % 1000) - 500;
  };
  b.cameraCell = {cell(in.Word()), cell(in.Word()), cell(in.Word())};
  b.shellRadius = in.Float(mode & 4, 40.0f);
  std::vector<Vec3f> dirs;
  while (dirs.size() < 64 && in.Has(12)) {
    const bool raw = mode & 8;
    const float x = in.Float(raw, 1.5f), y = in.Float(raw, 1.5f), z = in.Float(raw, 1.5f);
    dirs.push_back({x, y, z});
  }
  if (dirs.empty()) return 0;
  b.directions = &dirs[0].x;
  b.count = static_cast<int>(dirs.size());

  std::vector<uint8_t> want;
  for (const Vec3f& d : dirs) {
    const Color c = TracePixel(b.cameraPos, b.cameraCell, d, b.shellRadius);
    want.insert(want.end(), {c.blue, c.green, c.red, 0});
  }
  for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    std::vector<uint8_t> got(want.size(), 0xee);
    TraceBatch(b, got.data());
    if (got != want) std::abort();
  }
  hwy::SetSupportedTargetsForTest(0);
  return 0;
}
