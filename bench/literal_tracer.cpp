/*
 * The rays of a frame are turned into world space and walked through a grid of cells 30 units
 * wide, with the same shapes repeated about each cell's centre. Inside a cell, the smallest scale
 * at which a shape test passes sets the next step, and a pass at scale 1 is a hit.
 */
#include "literal_tracer.h"

#include <cmath>

namespace lumvex::bench {
namespace {

struct Sample {
  int32_t scale;
  HitClass hit;
};

// Grows the shapes by 1, 2, 4, ... 64, evaluating every test at every scale.
Sample Test(const float p[3], float shellRadius) {
  const float ax = std::fabs(p[0]), ay = std::fabs(p[1]), az = std::fabs(p[2]);
  const float l1 = ax + ay + az;
  float lc[8];
  for (int c = 0; c < 8; ++c) {
    lc[c] = std::fabs(p[0] - ((c & 1) ? 15.0f : -15.0f)) +
            std::fabs(p[1] - ((c & 2) ? 15.0f : -15.0f)) +
            std::fabs(p[2] - ((c & 4) ? 15.0f : -15.0f));
  }
  // Twice the gap between the largest and smallest of ax, ay and az, so small near the cell's
  // diagonals: 5, 2, 1 gives 4 + 3 + 1 = 8.
  const float m = std::fabs(ax - az) + std::fabs(ay - ax) + std::fabs(az - ay);
  for (int32_t scale = 1;; scale = 2 * scale) {
    const float s = static_cast<float>(scale);
    if (l1 < s + 7.5f) return {scale, HitClass::Core};
    bool corner = false;
    for (int c = 0; c < 8; ++c) corner = corner || lc[c] < s + 7.5f;
    if (corner) return {scale, HitClass::Corner};
    if (m < s + 7.5f && shellRadius + s < l1 && l1 < shellRadius + s + 5.0f)
      return {scale, HitClass::Shell};
    if (m < s + 3.75f) return {scale, HitClass::Rod};
    // Doubling from 1 first passes 51 at 64, so a sample that matches nothing still returns a
    // scale to step by.
    if (scale >= 51) return {scale, HitClass::None};
  }
}

// The product is 64-bit because 30 times a cell index above about 71 million overflows int32_t.
float Plane(int32_t cell, int64_t c) { return static_cast<float>(30 * int64_t{cell} + c); }

}  // namespace

Color TraceLiteral(Vec3f cameraPos, Cell cameraCell, Vec3f direction, float shellRadius,
                   int64_t* samples) {
  const float pos[3] = {cameraPos.x, cameraPos.y, cameraPos.z};
  const float dir[3] = {direction.x, direction.y, direction.z};
  int32_t cell[3] = {cameraCell.x, cameraCell.y, cameraCell.z};
  float tDelta[3], tMax[3];
  int32_t step[3];
  for (int a = 0; a < 3; ++a) {
    const float inv = 1.0f / dir[a];
    tDelta[a] = std::fabs(30.0f * inv);
    step[a] = dir[a] > 0.0f ? 1 : -1;
    tMax[a] = inv * (Plane(cell[a], step[a] > 0 ? 30 : 0) - pos[a]);
  }
  float t = 0.0f;
  float exitT = std::fmin(tMax[0], std::fmin(tMax[1], tMax[2]));
  int32_t totalSteps = 0;
  for (int cellsVisited = 0; cellsVisited < 100;) {
    float offset[3];
    for (int a = 0; a < 3; ++a) offset[a] = pos[a] - Plane(cell[a], 15);
    for (int cellSteps = 0; cellSteps < 100 && t < exitT + 32.0f; ++cellSteps) {
      const float p[3] = {offset[0] + t * dir[0], offset[1] + t * dir[1], offset[2] + t * dir[2]};
      ++totalSteps;
      ++*samples;
      const Sample r = Test(p, shellRadius);
      const int32_t half = r.scale / 2;
      if (half == 0) return Shade(r.hit, totalSteps);
      // Scale 8 steps 4 * 0.577 * 0.5, about 1.15. The factor 0.577 is 1 / sqrt(3): along a unit
      // direction, l1 then changes by at most half / 2, here 2.
      t = t + static_cast<float>(half) * 0.57735026f * 0.5f;
    }
    // On a tie the later axis wins, and only one face is crossed per pass.
    int a = 2;
    if (tMax[0] < tMax[1] && tMax[0] < tMax[2])
      a = 0;
    else if (tMax[1] < tMax[2])
      a = 1;
    // Marching may have overshot the face, so the next cell starts again from the crossing itself.
    t = tMax[a];
    // Unsigned addition wraps at the ends of the range, where signed overflow would be undefined.
    cell[a] = static_cast<int32_t>(static_cast<uint32_t>(cell[a]) + static_cast<uint32_t>(step[a]));
    tMax[a] = tMax[a] + tDelta[a];
    if (tMax[0] < tMax[1])
      exitT = tMax[0] < tMax[2] ? tMax[0] : tMax[2];
    else
      exitT = tMax[1] < tMax[2] ? tMax[1] : tMax[2];
    ++cellsVisited;
  }
  return {0, 0, 0};
}

int64_t RenderFrameLiteral(const CameraState& s, uint8_t* pixels) {
  const CameraBasis basis = s.Basis();
  int64_t samples = 0;
  for (int k = 0; k < kFramePixels; ++k) {
    WritePixel(
        pixels, k,
        TraceLiteral(s.cameraPos, s.cameraCell, ToWorld(basis, rays[k]), s.shellRadius, &samples));
  }
  return samples;
}

}  // namespace lumvex::bench
