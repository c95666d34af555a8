// The fly-through renderer: camera rays, orientation, the per-pixel tracer
// and the per-frame camera values. Everything here is plain computation on
// plain memory; no window system or platform header is reachable from it.
#pragma once

#include <cstdint>

namespace lumvex {

constexpr int kFrameWidth = 200;
constexpr int kFrameHeight = 100;
constexpr int kFramePixels = kFrameWidth * kFrameHeight;
constexpr int kFrameBytes = kFramePixels * 4;

struct Vec3f {
  float x, y, z;
};

struct Cell {
  int32_t x, y, z;
};

// ---------------------------------------------------------------------------
// Camera rays and orientation

// One camera-space direction per pixel, row-major from the top-left pixel.
// Filled by BuildRayTable() and only read afterwards.
extern float rays[kFramePixels][3];

// Fills all 20,000 entries of `rays`. Idempotent: the table depends on
// nothing but constants.
void BuildRayTable();

// The camera's orientation for one frame: the resting frame left = +z,
// forward = +x, up = +y, turned by angleY about world y, then by angleZ
// about world z.
struct CameraBasis {
  Vec3f left, forward, up;

  CameraBasis() = default;
  CameraBasis(float angleZ, float angleY);
};

// The world direction of a table ray: x * left + y * forward + z * up,
// in single precision and in that order. Not normalised again.
inline Vec3f ToWorld(const CameraBasis& b, const float r[3]) {
  return {b.left.x * r[0] + b.forward.x * r[1] + b.up.x * r[2],
          b.left.y * r[0] + b.forward.y * r[1] + b.up.y * r[2],
          b.left.z * r[0] + b.forward.z * r[1] + b.up.z * r[2]};
}

// ---------------------------------------------------------------------------
// Pixel tracer

enum class HitClass : uint8_t { None, Core, Corner, Shell, Rod };

struct ScaleResult {
  int32_t scale;  // 1, 2, 4, ... 64: the scale at which the tests stopped
  HitClass hit;   // None only when the scale limit stopped them
};

// Grows the shapes of one cell by 1, 2, 4, ... until one of them holds the
// sample p (relative to the cell centre), or the scale limit is passed.
ScaleResult ScaleTest(Vec3f p, float shellRadius);

struct Color {
  uint8_t blue, green, red;
  bool operator==(const Color&) const = default;
};

// The colour of a hit of class `hit` after `totalSteps` samples (n >= 1).
Color Shade(HitClass hit, int32_t totalSteps);

// The axis (0 x, 1 y, 2 z) the ray crosses next: the smallest tMax, with
// ties going to z before x and y, and to y before x.
inline int CrossingAxis(const float tMax[3]) {
  if (tMax[0] < tMax[1] && tMax[0] < tMax[2]) return 0;
  return tMax[1] < tMax[2] ? 1 : 2;
}

// 30 * n + c as a float: a cell's grid plane or centre. The product is
// formed in 64-bit integers, so that no cell number can overflow it, and
// rounded once; every tracer must form these values this way.
inline float GridCoordinate(int32_t n, int64_t c) {
  return static_cast<float>(30 * static_cast<int64_t>(n) + c);
}

// Writes pixel k of a frame buffer: blue, green, red, then a 0 byte.
inline void WritePixel(uint8_t* pixels, int64_t k, Color c) {
  uint8_t* px = pixels + 4 * k;
  px[0] = c.blue;
  px[1] = c.green;
  px[2] = c.red;
  px[3] = 0;
}

// Follows one ray from cameraPos through the cell grid, starting in
// cameraCell (which is not checked to hold cameraPos), and returns the
// colour of the first shape it reaches, or black.
Color TracePixel(Vec3f cameraPos, Cell cameraCell, Vec3f direction, float shellRadius);

// ---------------------------------------------------------------------------
// Per-frame camera values

// Shell amplitude and centre, from the body diagonal of a cell (sqrt 2700)
// rounded to single precision, less the octahedra's base bound and the
// shell's thickness.
float ShellAmplitude();
float ShellCentre();

// The camera as it stands for one frame. A default-constructed value is the
// state before the first frame; Advance() moves it on to the next frame to
// be traced, so after n + 1 calls it describes frame n.
struct CameraState {
  Vec3f cameraPos{15.0f, 0.0f, 0.0f};
  float angleZ = 0.0f;
  float angleY = 0.0f;
  float shellPhase = 0.0f;
  float shellRadius = 0.0f;
  // 64-bit so that counting never overflows; its low bits, and so the
  // title's on/off rhythm, are those of the 32-bit counter it replaces.
  int64_t frameCount = 0;
  Cell cameraCell{0, 0, 0};
  // The angles the current frame's basis is built from: those that stood
  // before its advance. Kept as angles so that skipping frames costs no
  // trigonometry; Basis() builds the basis.
  float basisAngleZ = 0.0f;
  float basisAngleY = 0.0f;

  void Advance();
  // The same as `frames` calls of Advance(), but the values only a traced
  // frame needs (shell radius, camera cell) are worked out once at the end.
  void Skip(int64_t frames);
  CameraBasis Basis() const { return CameraBasis(basisAngleZ, basisAngleY); }
  // Whether this frame rewrites the window title (bit 3 of the count clear).
  bool SetsTitle() const { return (frameCount & 8) == 0; }

 private:
  // Moves and turns the camera and counts the frame.
  void Step();
  // The values that follow from the camera's position and phase.
  void Derive();
};

// The cell that holds coordinate v: floor of v times the single-precision
// reciprocal of the cell edge, the product formed in double.
int32_t CellOf(float v);

// Traces all pixels of the frame `s` describes with the plain per-pixel
// tracer, writing blue, green, red, 0 per pixel into `pixels` (80,000 bytes).
void RenderFrameScalar(const CameraState& s, uint8_t* pixels);

// Traces the frame `s` describes with the fastest tracer this machine runs;
// the bytes are exactly those of RenderFrameScalar.
void RenderFrame(const CameraState& s, uint8_t* pixels);

// The average frame rate shown in the title: frames * 1,000,000 divided by
// the microseconds since the start sample (startTime is that sample less
// one, so the divisor is never zero).
int64_t FrameRate(int64_t frameCount, int64_t now, int64_t startTime);

}  // namespace lumvex
