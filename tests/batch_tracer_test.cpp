// The batched tracer against TracePixel, on every SIMD target this machine
// runs: stopping scales on and around every bound, crafted rays, and whole
// frames spread over the run.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "renderer.h"
#include "spread_frames.h"
#include "tracer_batch.h"

namespace lumvex {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Runs `check` once per compiled target that this CPU supports, with the
// dispatcher forced to that target.
void ForEachTarget(const std::function<void(const char*)>& check) {
  for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    check(hwy::TargetName(target));
  }
  hwy::SetSupportedTargetsForTest(0);
}

// The first ray (or point) whose results differ, as text; empty if none.
template <typename T>
std::string FirstDifference(const std::vector<T>& want, const std::vector<T>& got, int stride) {
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::memcmp(&want[i], &got[i], sizeof(T)) != 0) {
      std::ostringstream text;
      text << "item " << i / static_cast<size_t>(stride) << " of "
           << want.size() / static_cast<size_t>(stride);
      return text.str();
    }
  }
  return "";
}

// ---------------------------------------------------------------------------
// Stopping scales

// A point whose L1 distance from the cell centre is exactly `l1` and whose
// |x|, |y|, |z| are nearly equal (M small), so that it sits on a shell bound:
// (u, u, l1 - 2u) with u a multiple of 1/64 makes every sum exact.
Vec3f OnDiagonal(float l1) {
  const float u = std::floor(l1 / 3.0f * 64.0f) / 64.0f;
  return {u, -u, l1 - (u + u)};
}

// Points on, just below and just above every bound of every scale.
std::vector<Vec3f> BoundPoints(float radius) {
  std::vector<Vec3f> points;
  auto around = [&](Vec3f p, float* moved) {
    const float v = *moved;
    for (float w : {std::nextafter(v, -kInf), v, std::nextafter(v, kInf)}) {
      *moved = w;
      points.push_back(p);
    }
    *moved = v;
  };
  for (int s = 1; s <= 64; s *= 2) {
    const float f = static_cast<float>(s);
    Vec3f core{f + 7.5f, 0, 0};  // L1 on the core bound
    around(core, &core.x);
    Vec3f corner{15, -15, -15 + (f + 7.5f)};  // Lc on a corner's bound
    around(corner, &corner.z);
    Vec3f rod{20 + (f + 3.75f) / 2, 20, -20};  // M on the bar bound
    around(rod, &rod.x);
    for (float bound : {radius + f, (radius + f) + 5.0f}) {
      Vec3f shell = OnDiagonal(bound);  // L1 on the shell band's bounds
      around(shell, &shell.z);
    }
    // The shell's direction bound M < s + 7.5, with L1 inside the band.
    const float mid = radius + f + 2.5f;
    const float half = (f + 7.5f) / 4;
    Vec3f direction{mid / 3 + half, mid / 3 - half, mid / 3};
    around(direction, &direction.x);
  }
  for (const Vec3f p :
       {Vec3f{kNaN, 0, 0}, Vec3f{0, kNaN, 1}, Vec3f{kInf, 0, 0}, Vec3f{kInf, -kInf, 0},
        Vec3f{kInf, kInf, kInf}, Vec3f{-0.0f, 0, 0}, Vec3f{1e30f, 0, 0}, Vec3f{3e38f, 3e38f, 0}})
    points.push_back(p);
  return points;
}

// Random points in and around a cell, and near the shell band.
std::vector<Vec3f> RandomPoints(float radius, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> cell(-45.0f, 45.0f), unit(-1.0f, 1.0f);
  std::vector<Vec3f> points;
  for (int i = 0; i < 3000; ++i) points.push_back({cell(rng), cell(rng), cell(rng)});
  for (int i = 0; i < 3000; ++i) {
    const float l1 = radius + 75.0f * std::fabs(unit(rng));
    const float a = std::fabs(unit(rng)), b = std::fabs(unit(rng)), c = std::fabs(unit(rng));
    const float sum = a + b + c;
    points.push_back({l1 * a / sum, -l1 * b / sum, l1 * c / sum});
  }
  return points;
}

TEST(BatchTracer, StopScalesMatchScaleTest) {
  // Radii of the frame loop (its ends and frame 0's), and others the kernel
  // accepts, negative and at its limit.
  const float radii[] = {4.509619f, 19.202013f, 31.471144f, 0.0f,    -3.0f,
                         100.25f,   1000.3f,    4095.9f,    -4096.0f};
  for (const float radius : radii) {
    SCOPED_TRACE(::testing::Message() << "radius " << radius);
    std::vector<Vec3f> points = BoundPoints(radius);
    const std::vector<Vec3f> random = RandomPoints(radius, 7);
    points.insert(points.end(), random.begin(), random.end());
    std::vector<int32_t> want;
    for (const Vec3f& p : points) want.push_back(ScaleTest(p, radius).scale);
    ForEachTarget([&](const char*) {
      std::vector<int32_t> got(points.size(), -1);
      StopScales(points.data(), static_cast<int>(points.size()), radius, got.data());
      EXPECT_EQ(FirstDifference(want, got, 1), "");
    });
  }
}

// ---------------------------------------------------------------------------
// Crafted rays

struct RayCase {
  const char* what;
  Vec3f pos;
  Cell cell;
  float radius;
  Vec3f dir;
};

std::vector<uint8_t> TraceScalar(const RayCase& c, const std::vector<Vec3f>& dirs) {
  std::vector<uint8_t> out;
  for (const Vec3f& d : dirs) {
    const Color k = TracePixel(c.pos, c.cell, d, c.radius);
    out.insert(out.end(), {k.blue, k.green, k.red, 0});
  }
  return out;
}

std::vector<uint8_t> TraceBatched(const RayCase& c, const std::vector<Vec3f>& dirs) {
  RayBatch b;
  b.directions = &dirs[0].x;
  b.count = static_cast<int>(dirs.size());
  b.cameraPos = c.pos;
  b.cameraCell = c.cell;
  b.shellRadius = c.radius;
  std::vector<uint8_t> out(4 * dirs.size(), 0xee);
  TraceBatch(b, out.data());
  return out;
}

TEST(BatchTracer, CraftedRaysMatchTracePixel) {
  const Vec3f centre{15, 15, 15};
  const Vec3f frame29{15, -30, 0};  // on the lower face of cell y = -1
  const float r = 19.202013f;
  const RayCase cases[] = {
      {"zeros", centre, {0, 0, 0}, r, {0, 0, 0}},
      {"negative zeros", centre, {0, 0, 0}, r, {-0.0f, -0.0f, -0.0f}},
      {"zero x", {20, 13, 11}, {0, 0, 0}, r, {0, 0.6f, 0.8f}},
      {"negative zero y", {20, 13, 11}, {0, 0, 0}, r, {0.6f, -0.0f, 0.8f}},
      {"negative zero z on a face", frame29, {0, -2, 0}, r, {0.6f, -0.8f, -0.0f}},
      {"zero z on a face", frame29, {0, -2, 0}, r, {0.6f, 0.8f, 0.0f}},
      {"NaN x", centre, {0, 0, 0}, r, {kNaN, 0.6f, 0.8f}},
      {"NaN z", {3, 4, 5}, {0, 0, 0}, r, {0.6f, 0.8f, kNaN}},
      {"all NaN", centre, {0, 0, 0}, r, {kNaN, kNaN, kNaN}},
      {"infinite x", {3, 4, 5}, {0, 0, 0}, r, {kInf, 0.5f, 0.5f}},
      {"infinite and zero", {3, 4, 5}, {0, 0, 0}, r, {-kInf, 0.0f, 0.5f}},
      {"tie x y z from a corner", {0, 0, 0}, {0, 0, 0}, r, {0.5f, 0.5f, 0.5f}},
      {"tie x y below z", {0, 0, 0}, {0, 0, 0}, r, {0.5f, 0.5f, 0.25f}},
      {"tie x z below y", {0, 0, 0}, {0, 0, 0}, r, {-0.5f, 0.25f, -0.5f}},
      {"tie y z below x", {0, 0, 0}, {0, 0, 0}, r, {0.25f, -0.5f, 0.5f}},
      {"across a face at t = 0", frame29, {0, -2, 0}, r, {0.3f, -0.9f, -0.3f}},
      {"100 samples in a cell", {23, 18, 13}, {0, 0, 0}, r, {1e-3f, 5e-4f, 7e-4f}},
      {"100 cells", {23, 18, 13}, {0, 0, 0}, r, {1e4f, 3e3f, 7e3f}},
      {"camera outside its cell", centre, {5, -3, 2}, r, {0.48f, 0.6f, 0.64f}},
      {"camera far outside its cell", {-7, 2, 1e6f}, {-1000, 7, 9}, 31.4f, {0.3f, 0.1f, -0.9f}},
      {"cell at the kernel's limit",
       {1e9f, -1e9f, 3},
       {1 << 26, -(1 << 26), 0},
       r,
       {-0.6f, 0.64f, 0.48f}},
      {"cell past the kernel's limit",
       {0, 0, 0},
       {INT32_MAX, INT32_MIN, 3},
       r,
       {-0.6f, 0.64f, 0.48f}},
      {"NaN radius", centre, {0, 0, 0}, kNaN, {0.48f, 0.6f, 0.64f}},
      {"huge radius", {400, 200, 15}, {0, 0, 0}, 1e9f, {0.48f, 0.6f, 0.64f}},
      {"negative radius", {40, 20, 15}, {1, 0, 0}, -25.0f, {0.48f, -0.6f, 0.64f}},
  };
  // Each crafted ray goes into a batch among random rays, at every lane
  // position, so that it is traced in lanes refilled at different times.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (const RayCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Vec3f> dirs;
    for (int i = 0; i < 41; ++i)
      dirs.push_back(i % 2 ? c.dir : Vec3f{unit(rng), unit(rng), unit(rng)});
    const std::vector<uint8_t> want = TraceScalar(c, dirs);
    ForEachTarget(
        [&](const char*) { EXPECT_EQ(FirstDifference(want, TraceBatched(c, dirs), 4), ""); });
  }
}

TEST(BatchTracer, RaysOnTheSampleCapMatchTracePixel) {
  // One ray in eight is slow (length 0.01 to 0.05): it uses up the 100
  // samples of its cells and hits soon after, where one sample more or less
  // changes the shade. Among unit rays, which never come near the cap, the
  // slow ones reach it at every step of the kernel's rounds.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f), length(0.01f, 0.05f);
  const RayCase c{"slow rays", {23, 18, 13}, {0, 0, 0}, 19.202013f, {}};
  std::vector<Vec3f> dirs;
  for (int i = 0; i < 4000; ++i) {
    const Vec3f u{unit(rng), unit(rng), unit(rng)};
    const float k = (i % 8 ? 1.0f : length(rng)) / std::sqrt(u.x * u.x + u.y * u.y + u.z * u.z);
    dirs.push_back({u.x * k, u.y * k, u.z * k});
  }
  const std::vector<uint8_t> want = TraceScalar(c, dirs);
  ForEachTarget(
      [&](const char*) { EXPECT_EQ(FirstDifference(want, TraceBatched(c, dirs), 4), ""); });
}

TEST(BatchTracer, GuardKeepsTheKernelExact) {
  RayBatch b;
  b.shellRadius = 19.0f;
  b.cameraCell = {1 << 26, -(1 << 26), 0};
  EXPECT_TRUE(BatchFitsKernel(b));
  b.cameraCell = {(1 << 26) + 1, 0, 0};
  EXPECT_FALSE(BatchFitsKernel(b));
  b.cameraCell = {0, 0, 0};
  b.shellRadius = kNaN;
  EXPECT_FALSE(BatchFitsKernel(b));
  b.shellRadius = -4096.0f;
  EXPECT_TRUE(BatchFitsKernel(b));
}

// ---------------------------------------------------------------------------
// Whole frames

TEST(BatchTracer, FramesMatchTheScalarPath) {
  BuildRayTable();
  for (const auto& [name, s] : test::SpreadFrames(36)) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> want(kFrameBytes, 0xee);
    RenderFrameScalar(s, want.data());
    ForEachTarget([&](const char*) {
      std::vector<uint8_t> got(kFrameBytes, 0xdd);
      RenderFrame(s, got.data());
      EXPECT_EQ(FirstDifference(want, got, 4), "");
    });
  }
}

}  // namespace
}  // namespace lumvex
