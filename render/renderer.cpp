#include "renderer.h"

#include <cmath>
#include <cstdlib>

namespace lumvex {

float rays[kFramePixels][3];

namespace {

constexpr double kPi = 3.141592653589793;

// Angle of pixel index i (row or column) from the start of the angular range.
// Evaluated in double and rounded once, as the table stores it.
float PixelAngle(int i, int offset, double divisor) {
  return static_cast<float>(((i + 0.5) + offset) * kPi / divisor);
}

}  // namespace

void BuildRayTable() {
  // The angular step is the same in both directions: pi over the larger
  // side. The 100 rows sit in the middle of the 200-step range.
  const double divisor =
      std::fmax(static_cast<float>(kFrameWidth), static_cast<float>(kFrameHeight));
  const int rowOffset = (kFrameWidth - kFrameHeight) / 2;
  const int columnOffset = 0;
  for (int i = 0; i < kFrameHeight; ++i) {
    const float theta = PixelAngle(i, rowOffset, divisor);
    const double sinTheta = std::sin(static_cast<double>(theta));
    const double cosTheta = std::cos(static_cast<double>(theta));
    for (int j = 0; j < kFrameWidth; ++j) {
      const float phi = PixelAngle(j, columnOffset, divisor);
      float* r = rays[i * kFrameWidth + j];
      r[0] = static_cast<float>(sinTheta * std::cos(static_cast<double>(phi)));
      r[1] = static_cast<float>(sinTheta * std::sin(static_cast<double>(phi)));
      r[2] = static_cast<float>(cosTheta);
    }
  }
}

CameraBasis::CameraBasis(float angleZ, float angleY) {
  const float ca = static_cast<float>(std::cos(static_cast<double>(angleZ)));
  const float sa = static_cast<float>(std::sin(static_cast<double>(angleZ)));
  const float cb = static_cast<float>(std::cos(static_cast<double>(angleY)));
  const float sb = static_cast<float>(std::sin(static_cast<double>(angleY)));
  left = {ca * sb, sa * sb, cb};
  forward = {ca * cb, sa * cb, -sb};
  // Formed as a cross product rather than taken as (-sa, ca, 0): its z is a
  // rounding residue, and the pixels depend on it.
  up = {left.y * forward.z - left.z * forward.y, left.z * forward.x - left.x * forward.z,
        left.x * forward.y - left.y * forward.x};
}

// ---------------------------------------------------------------------------
// Pixel tracer

namespace {

constexpr float kCellEdge = 30.0f;
constexpr float kBaseBound = 7.5f;
constexpr float kRodBound = 3.75f;
constexpr float kShellThickness = 5.0f;
constexpr float kMarchOvershoot = 32.0f;
constexpr int32_t kScaleLimit = 51;
constexpr float kInvSqrt3 = 0.57735026f;
constexpr int kMaxCells = 100;
constexpr int kMaxCellSamples = 100;

// Cell coordinates step by one per crossing; wrapping keeps that defined
// for cells at the ends of the 32-bit range.
int32_t StepCell(int32_t cell, int32_t step) {
  return static_cast<int32_t>(static_cast<uint32_t>(cell) + static_cast<uint32_t>(step));
}

struct Axis {
  float inv, tDelta, tMax;
  int32_t step;
};

Axis SetUpAxis(float direction, int32_t cameraCell, float cameraPos) {
  Axis a;
  a.inv = 1.0f / direction;
  a.tDelta = std::fabs(kCellEdge * a.inv);
  // Zero of either sign and NaN step downwards.
  a.step = direction > 0.0f ? 1 : -1;
  const int64_t plane = a.step > 0 ? 30 : 0;
  a.tMax = a.inv * (GridCoordinate(cameraCell, plane) - cameraPos);
  return a;
}

}  // namespace

ScaleResult ScaleTest(Vec3f p, float shellRadius) {
  const float ax = std::fabs(p.x), ay = std::fabs(p.y), az = std::fabs(p.z);
  const float l1 = ax + ay + az;
  float corner[8];
  for (int c = 0; c < 8; ++c) {
    const float cx = (c & 1) ? 15.0f : -15.0f;
    const float cy = (c & 2) ? 15.0f : -15.0f;
    const float cz = (c & 4) ? 15.0f : -15.0f;
    corner[c] = std::fabs(p.x - cx) + std::fabs(p.y - cy) + std::fabs(p.z - cz);
  }
  const float m = std::fabs(ax - az) + std::fabs(ay - ax) + std::fabs(az - ay);

  for (int32_t scale = 1;; scale *= 2) {
    const float s = static_cast<float>(scale);
    const float bound = s + kBaseBound;
    if (l1 < bound) return {scale, HitClass::Core};
    for (float lc : corner) {
      if (lc < bound) return {scale, HitClass::Corner};
    }
    const float inner = shellRadius + s;
    if (m < bound && inner < l1 && l1 < inner + kShellThickness) return {scale, HitClass::Shell};
    if (m < s + kRodBound) return {scale, HitClass::Rod};
    if (scale >= kScaleLimit) return {scale, HitClass::None};
  }
}

Color Shade(HitClass hit, int32_t n) {
  auto clamp = [](int32_t v) { return static_cast<uint8_t>(v < 255 ? v : 255); };
  switch (hit) {
    case HitClass::Core:
      return {0, clamp(8192 / n), 0};
    case HitClass::Corner: {
      const uint8_t red = clamp(8192 / n);
      return {0, static_cast<uint8_t>(red / 2), red};
    }
    case HitClass::Rod: {
      const uint8_t v = clamp(4096 / n);
      return {v, v, v};
    }
    case HitClass::Shell: {
      const uint8_t v = static_cast<uint8_t>(clamp(4096 / n) / 2);
      return {v, v, v};
    }
    case HitClass::None:
      break;
  }
  return {0, 0, 0};
}

Color TracePixel(Vec3f cameraPos, Cell cameraCell, Vec3f direction, float shellRadius) {
  Axis ax[3] = {SetUpAxis(direction.x, cameraCell.x, cameraPos.x),
                SetUpAxis(direction.y, cameraCell.y, cameraPos.y),
                SetUpAxis(direction.z, cameraCell.z, cameraPos.z)};
  int32_t cell[3] = {cameraCell.x, cameraCell.y, cameraCell.z};
  const float pos[3] = {cameraPos.x, cameraPos.y, cameraPos.z};
  const float dir[3] = {direction.x, direction.y, direction.z};
  float t = 0.0f;
  // fminf ignores a NaN among the three.
  float exitT = std::fmin(ax[0].tMax, std::fmin(ax[1].tMax, ax[2].tMax));
  int32_t totalSteps = 0;

  for (int cellsVisited = 0;;) {
    float offset[3];
    for (int a = 0; a < 3; ++a) offset[a] = pos[a] - GridCoordinate(cell[a], 15);

    for (int cellSteps = 0; cellSteps < kMaxCellSamples && t < exitT + kMarchOvershoot;
         ++cellSteps) {
      const Vec3f p{offset[0] + t * dir[0], offset[1] + t * dir[1], offset[2] + t * dir[2]};
      ++totalSteps;
      const ScaleResult r = ScaleTest(p, shellRadius);
      const int32_t half = r.scale / 2;
      if (half == 0) return Shade(r.hit, totalSteps);
      t = t + static_cast<float>(half) * kInvSqrt3 * 0.5f;
    }

    const float tMax[3] = {ax[0].tMax, ax[1].tMax, ax[2].tMax};
    const int a = CrossingAxis(tMax);
    t = ax[a].tMax;
    cell[a] = StepCell(cell[a], ax[a].step);
    ax[a].tMax = ax[a].tMax + ax[a].tDelta;
    // The cell is left where the next crossing will happen, found with the
    // same comparisons as the crossing itself.
    const float next[3] = {ax[0].tMax, ax[1].tMax, ax[2].tMax};
    exitT = next[CrossingAxis(next)];
    if (++cellsVisited == kMaxCells) return {0, 0, 0};
  }
}

// ---------------------------------------------------------------------------
// Per-frame camera values

float ShellAmplitude() {
  return static_cast<float>(std::sqrt(2700.0) * 0.5) - kBaseBound - kShellThickness;
}

float ShellCentre() { return static_cast<float>(std::sqrt(2700.0) * 0.25) + kShellThickness; }

int32_t CellOf(float v) {
  // The product of two floats is exact in double; multiplying by the float
  // reciprocal rather than dividing by 30 is what puts y = -30 in cell -2.
  constexpr float kInvCell = 1.0f / 30.0f;
  return static_cast<int32_t>(std::floor(static_cast<double>(v) * static_cast<double>(kInvCell)));
}

void CameraState::Step() {
  basisAngleZ = angleZ;
  basisAngleY = angleY;
  cameraPos.x = cameraPos.x + 0.0f;
  cameraPos.y = cameraPos.y + -1.0f;
  cameraPos.z = cameraPos.z + 0.0f;
  // Each sum is formed from the float angle and the double step, then
  // rounded back to float.
  angleZ = static_cast<float>(angleZ + 0.006);
  angleY = static_cast<float>(angleY + 0.02);
  shellPhase = static_cast<float>(shellPhase + 0.09);
  ++frameCount;
}

void CameraState::Derive() {
  shellRadius = static_cast<float>(static_cast<double>(ShellAmplitude()) *
                                       std::sin(static_cast<double>(shellPhase)) +
                                   static_cast<double>(ShellCentre()));
  cameraCell = {CellOf(cameraPos.x), CellOf(cameraPos.y), CellOf(cameraPos.z)};
}

void CameraState::Advance() {
  Step();
  Derive();
}

void CameraState::Skip(int64_t frames) {
  if (frames <= 0) return;
  for (int64_t i = 0; i < frames; ++i) Step();
  Derive();
}

void RenderFrameScalar(const CameraState& s, uint8_t* pixels) {
  const CameraBasis basis = s.Basis();
  for (int k = 0; k < kFramePixels; ++k) {
    WritePixel(pixels, k,
               TracePixel(s.cameraPos, s.cameraCell, ToWorld(basis, rays[k]), s.shellRadius));
  }
}

int64_t FrameRate(int64_t frameCount, int64_t now, int64_t startTime) {
  return frameCount * 1000000 / (now - startTime);
}

}  // namespace lumvex
