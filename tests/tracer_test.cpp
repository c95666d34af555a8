// The pixel tracer: the shape tests, shading, crossings, IEEE corner cases
// and whole frames against their acceptance digests.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "renderer.h"
#include "sha256.h"

namespace lumvex {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(ScaleTest, BoundsAreStrict) {
  struct Case {
    Vec3f p;
    float radius;
    int32_t scale;
    HitClass hit;
  };
  const Case cases[] = {
      // Just inside and exactly on the core's bound.
      {{8.499999f, 0, 0}, 20.0f, 1, HitClass::Core},
      {{8.5f, 0, 0}, 20.0f, 2, HitClass::Core},
      {{0, -9.5f, 0}, 20.0f, 4, HitClass::Core},
      // A corner octahedron, measured from (15, -15, 15).
      {{15.0f - 8.5f, -15.0f, 15.0f}, 20.0f, 2, HitClass::Corner},
      {{15.0f - 8.0f, -15.0f, 15.0f}, 20.0f, 1, HitClass::Corner},
      // The shell band: R + s < L1 < R + s + 5 on the diagonal (M = 0).
      {{8.0f, 8.0f, 8.0f}, 20.0f, 1, HitClass::Shell},
      {{7.0f, 7.0f, 7.0f}, 20.0f, 1, HitClass::Rod},  // L1 21 = R + 1
      // Bars: M < s + 3.75, here M = 2 (|x| - |z|) = 9.5 at scale 8.
      {{10.0f, 5.25f, 5.25f}, 30.0f, 8, HitClass::Rod},
      // Far from everything: all seven scales fail.
      {{1000.0f, 0, 0}, 20.0f, 64, HitClass::None},
      {{kNaN, 0, 0}, 20.0f, 64, HitClass::None},
      {{kInf, 0, 0}, 20.0f, 64, HitClass::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "p = (" << c.p.x << ", " << c.p.y << ", " << c.p.z << "), R = " << c.radius);
    const ScaleResult r = ScaleTest(c.p, c.radius);
    EXPECT_EQ(r.scale, c.scale);
    EXPECT_EQ(r.hit, c.hit);
  }
}

TEST(ScaleTest, OrderDecidesOverlaps) {
  // Inside both the core and a bar: the core comes first.
  EXPECT_EQ(ScaleTest({1, 1, 1}, 20.0f).hit, HitClass::Core);
  // Inside a corner octahedron and a bar.
  EXPECT_EQ(ScaleTest({13, 13, 13}, 20.0f).hit, HitClass::Corner);
  // Inside the shell band and a bar.
  EXPECT_EQ(ScaleTest({8, 8.5f, 8}, 20.0f).hit, HitClass::Shell);
}

TEST(Shade, ClampsAndHalves) {
  struct Case {
    HitClass hit;
    int32_t n;
    Color color;
  };
  const Case cases[] = {
      {HitClass::Core, 1, {0, 255, 0}},       {HitClass::Corner, 1, {0, 127, 255}},
      {HitClass::Rod, 1, {255, 255, 255}},    {HitClass::Shell, 1, {127, 127, 127}},
      {HitClass::Core, 32, {0, 255, 0}},      {HitClass::Core, 33, {0, 248, 0}},
      {HitClass::Corner, 32, {0, 127, 255}},  {HitClass::Corner, 33, {0, 124, 248}},
      {HitClass::Rod, 16, {255, 255, 255}},   {HitClass::Rod, 17, {240, 240, 240}},
      {HitClass::Shell, 16, {127, 127, 127}}, {HitClass::Shell, 17, {120, 120, 120}},
      {HitClass::Core, 8193, {0, 0, 0}},      {HitClass::Shell, 2049, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "class " << int(c.hit) << " n " << c.n);
    EXPECT_EQ(Shade(c.hit, c.n), c.color);
  }
}

TEST(Crossing, TiesGoToZThenY) {
  struct Case {
    float x, y, z;
    int axis;
  };
  const Case cases[] = {
      {1, 2, 3, 0},    {2, 1, 3, 1},    {3, 2, 1, 2},        {1, 1, 2, 1},  // x = y below z: y
      {1, 2, 1, 2},                                                         // x = z below y: z
      {2, 1, 1, 2},                                                         // y = z below x: z
      {1, 1, 1, 2},                                                         // all equal: z
      {kNaN, 1, 2, 1}, {1, kNaN, 2, 2}, {-0.0f, 0.0f, 1, 1},
  };
  for (const Case& c : cases) {
    const float tMax[3] = {c.x, c.y, c.z};
    EXPECT_EQ(CrossingAxis(tMax), c.axis) << c.x << " " << c.y << " " << c.z;
  }
}

TEST(TracePixel, FirstSampleAtTheCamera) {
  // A camera at the centre of its cell is inside the core at t = 0. (No
  // zero components: those bring their own rules, tested below.)
  const Vec3f d{0.48f, 0.6f, 0.64f};
  EXPECT_EQ(TracePixel({15, 15, 15}, {0, 0, 0}, d, 20.0f), (Color{0, 255, 0}));
  // On a corner of the cell.
  EXPECT_EQ(TracePixel({30, 30, 30}, {0, 0, 0}, d, 20.0f), (Color{0, 127, 255}));
}

TEST(TracePixel, ZeroComponentsFollowIeee) {
  const Vec3f centre{15, 15, 15};
  // -0 components give tMax = +inf: the first cell is marched and its core
  // is hit at once.
  EXPECT_EQ(TracePixel(centre, {0, 0, 0}, {-0.0f, -0.0f, -0.0f}, 20.0f), (Color{0, 255, 0}));
  // +0 components give tMax = -inf: exitT is -inf, the first cell takes no
  // sample, and the crossings after it are -inf and NaN, so nothing is
  // sampled anywhere.
  EXPECT_EQ(TracePixel(centre, {0, 0, 0}, {0.0f, 0.0f, 0.0f}, 20.0f), (Color{0, 0, 0}));
  // A NaN component makes every sample NaN, which is never a hit.
  EXPECT_EQ(TracePixel(centre, {0, 0, 0}, {kNaN, 0.6f, 0.8f}, 20.0f), (Color{0, 0, 0}));
}

TEST(TracePixel, CellNeedNotHoldTheCamera) {
  // The first cell is the one given, not the one holding the camera. Seen
  // from cell (1, 0, 0), whose centre is (45, 15, 15), the camera lies at
  // (-30, 0, 0), on no shape, so the first sample misses.
  const Vec3f d{0.48f, 0.6f, 0.64f};
  const Color own = TracePixel({15, 15, 15}, {0, 0, 0}, d, 20.0f);
  const Color other = TracePixel({15, 15, 15}, {1, 0, 0}, d, 20.0f);
  EXPECT_NE(own, other);
  EXPECT_EQ(ScaleTest({-30, 0, 0}, 20.0f).scale, 32);
}

class Frames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { BuildRayTable(); }
  static std::string Digest(int frame, void (*render)(const CameraState&, uint8_t*)) {
    CameraState s;
    for (int i = 0; i <= frame; ++i) s.Advance();
    std::vector<uint8_t> pixels(kFrameBytes, 0xff);
    render(s, pixels.data());
    return test::Sha256Hex(pixels.data(), pixels.size());
  }
};

TEST_F(Frames, AcceptanceDigests) {
  constexpr char kFrame0[] = "40d9c2aa55f9a925ada796593229e500f66860956b9bfdfe93f04ffc048eccbc";
  constexpr char kFrame29[] = "510da4a22296d4d176e9d4317dcee0623bec338243abdea10357d8f4b8c6ed2b";
  EXPECT_EQ(Digest(0, RenderFrameScalar), kFrame0);
  EXPECT_EQ(Digest(29, RenderFrameScalar), kFrame29);
  EXPECT_EQ(Digest(0, RenderFrame), kFrame0);
  EXPECT_EQ(Digest(29, RenderFrame), kFrame29);
}

TEST(Sha256, KnownVector) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(test::Sha256Hex(abc, 3),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace lumvex
