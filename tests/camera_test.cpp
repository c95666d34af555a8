// The ray table, the camera basis and the rotation of table rays.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "renderer.h"
#include "sha256.h"

namespace lumvex {
namespace {

class RayTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { BuildRayTable(); }
  static const float* Entry(int row, int column) { return rays[row * kFrameWidth + column]; }
};

TEST_F(RayTable, CornersAndCentre) {
  struct Case {
    int row, column;
    float x, y, z;
  };
  const Case cases[] = {
      {0, 0, 0.712617f, 0.005597f, 0.701531f},    {0, 199, -0.712617f, 0.005597f, 0.701531f},
      {99, 0, 0.712617f, 0.005597f, -0.701531f},  {99, 199, -0.712617f, 0.005597f, -0.701531f},
      {49, 99, 0.007854f, 0.999938f, 0.007854f},  {49, 100, -0.007854f, 0.999938f, 0.007854f},
      {50, 99, 0.007854f, 0.999938f, -0.007854f}, {50, 100, -0.007854f, 0.999938f, -0.007854f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << c.row << " column " << c.column);
    const float* r = Entry(c.row, c.column);
    EXPECT_NEAR(r[0], c.x, 1e-6);
    EXPECT_NEAR(r[1], c.y, 1e-6);
    EXPECT_NEAR(r[2], c.z, 1e-6);
  }
}

TEST_F(RayTable, SymmetricUnitRays) {
  for (int i = 0; i < kFrameHeight; ++i) {
    for (int j = 0; j < kFrameWidth; ++j) {
      const float* r = Entry(i, j);
      const float* flipRow = Entry(99 - i, j);
      const float* flipColumn = Entry(i, 199 - j);
      // Mirrored angles round differently, so allow a few ulp.
      ASSERT_NEAR(r[0], flipRow[0], 4e-7);
      ASSERT_NEAR(r[1], flipRow[1], 4e-7);
      ASSERT_NEAR(r[2], -flipRow[2], 4e-7);
      ASSERT_NEAR(r[0], -flipColumn[0], 4e-7);
      ASSERT_NEAR(r[1], flipColumn[1], 4e-7);
      const double length =
          std::sqrt(double{r[0]} * r[0] + double{r[1]} * r[1] + double{r[2]} * r[2]);
      ASSERT_NEAR(length, 1.0, 1e-7);
      // No ray points exactly along the image's centre line.
      ASSERT_NE(r[1], 1.0f);
    }
  }
}

// The table's bytes, and those of the per-frame values that come from the C library's
// double sine and cosine (the basis and the shell radius), over the camera's run:
// every frame of the first 200,000 and a spread up to past 2^24, where the angles are
// thousands of radians. Every build, whatever its C library's implementation, must give
// these bytes; frames that happen to match would not show a difference of one ulp.
constexpr char kRayTableSha256[] =
    "f40763a5fdfdc90d84a9ffddc277d10486a81396d38c2e8add9e193b43292e5f";
constexpr char kFrameValuesSha256[] =
    "9a3d686a080dd2a20985a18243de6a7ab3b3ad2d8e78274357c026f8f88e57b4";

TEST_F(RayTable, MatchesKnownDigest) {
  EXPECT_EQ(test::Sha256Hex(reinterpret_cast<const uint8_t*>(rays), sizeof rays),
            kRayTableSha256);
}

TEST(CameraBasis, FrameValuesMatchKnownDigest) {
  std::vector<uint8_t> bytes;
  auto add = [&](const CameraState& s) {
    const CameraBasis b = s.Basis();
    const float values[] = {b.left.x,  b.left.y,  b.left.z, b.forward.x,  b.forward.y,
                            b.forward.z, b.up.x, b.up.y,   b.up.z,       s.shellRadius};
    const size_t at = bytes.size();
    bytes.resize(at + sizeof values);
    std::memcpy(bytes.data() + at, values, sizeof values);
  };
  CameraState s;
  for (int n = 0; n < 200000; ++n) {
    s.Advance();
    add(s);
  }
  while (s.frameCount < 17000000) {
    s.Skip(9973);
    add(s);
  }
  EXPECT_EQ(test::Sha256Hex(bytes.data(), bytes.size()), kFrameValuesSha256);
}

TEST(CameraBasis, AtRestMapsTableToWorld) {
  const CameraBasis b(0.0f, 0.0f);
  EXPECT_EQ(b.left.x, 0.0f);
  EXPECT_EQ(b.left.y, 0.0f);
  EXPECT_EQ(b.left.z, 1.0f);
  EXPECT_EQ(b.forward.x, 1.0f);
  EXPECT_EQ(b.forward.y, 0.0f);
  EXPECT_EQ(b.forward.z, 0.0f);
  EXPECT_EQ(b.up.x, 0.0f);
  EXPECT_EQ(b.up.y, 1.0f);
  EXPECT_EQ(b.up.z, 0.0f);
  const float r[3] = {0.25f, 0.5f, -0.75f};
  const Vec3f d = ToWorld(b, r);
  EXPECT_EQ(d.x, 0.5f);
  EXPECT_EQ(d.y, -0.75f);
  EXPECT_EQ(d.z, 0.25f);
}

TEST(CameraBasis, TurnedBasisKeepsCrossProductResidue) {
  const CameraBasis b(0.3f, 0.7f);
  EXPECT_NEAR(b.left.x, 0.615445, 1e-6);
  EXPECT_NEAR(b.left.y, 0.190379, 1e-6);
  EXPECT_NEAR(b.left.z, 0.764842, 1e-6);
  EXPECT_NEAR(b.forward.x, 0.730682, 1e-6);
  EXPECT_NEAR(b.forward.y, 0.226026, 1e-6);
  EXPECT_NEAR(b.forward.z, -0.644218, 1e-6);
  EXPECT_NEAR(b.up.x, -0.295520, 1e-6);
  EXPECT_NEAR(b.up.y, 0.955337, 1e-6);
  // The cross product leaves a rounding residue in z; it must be the one the
  // single-precision products give, not a clean 0.
  const float residue = b.left.x * b.forward.y - b.left.y * b.forward.x;
  EXPECT_EQ(b.up.z, residue);
  EXPECT_LT(std::fabs(b.up.z), 5e-8f);
}

}  // namespace
}  // namespace lumvex
