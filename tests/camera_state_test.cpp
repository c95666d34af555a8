// The per-frame camera values and the frame loop around them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frameloop.h"
#include "renderer.h"

namespace lumvex {
namespace {

CameraState StateOfFrame(int64_t frame) {
  CameraState s;
  for (int64_t i = 0; i <= frame; ++i) s.Advance();
  return s;
}

TEST(CameraState, FixedValues) {
  EXPECT_NEAR(ShellAmplitude(), 13.480762, 1e-6);
  EXPECT_NEAR(ShellCentre(), 17.990381, 1e-6);
}

TEST(CameraState, StateTable) {
  struct Row {
    int frame;
    bool title;
    float basisZ, basisY, cameraY;
    int cellY;
    float phase, radius;
  };
  const Row rows[] = {
      {0, true, 0.0f, 0.0f, -1.0f, -1, 0.09f, 19.202013f},
      {1, true, 0.006f, 0.02f, -2.0f, -1, 0.18f, 20.403837f},
      {2, true, 0.012f, 0.04f, -3.0f, -1, 0.27f, 21.586124f},
      {7, false, 0.042f, 0.14f, -8.0f, -1, 0.72f, 26.879389f},
      {29, false, 0.174f, 0.58f, -30.0f, -2, 2.7f, 23.751793f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "frame " << r.frame);
    const CameraState s = StateOfFrame(r.frame);
    EXPECT_EQ(s.frameCount, r.frame + 1);
    EXPECT_EQ(s.SetsTitle(), r.title);
    EXPECT_NEAR(s.basisAngleZ, r.basisZ, 2e-6);
    EXPECT_NEAR(s.basisAngleY, r.basisY, 2e-6);
    EXPECT_EQ(s.cameraPos.x, 15.0f);
    EXPECT_EQ(s.cameraPos.y, r.cameraY);
    EXPECT_EQ(s.cameraPos.z, 0.0f);
    EXPECT_EQ(s.cameraCell.x, 0);
    EXPECT_EQ(s.cameraCell.y, r.cellY);
    EXPECT_EQ(s.cameraCell.z, 0);
    EXPECT_NEAR(s.shellPhase, r.phase, 2e-6);
    EXPECT_NEAR(s.shellRadius, r.radius, 2e-6);
  }
}

TEST(CameraState, SkipEqualsAdvancing) {
  for (int64_t frames : {0, 1, 29, 1000}) {
    CameraState advanced, skipped;
    for (int64_t i = 0; i < frames; ++i) advanced.Advance();
    skipped.Skip(frames);
    SCOPED_TRACE(::testing::Message() << frames << " frames");
    EXPECT_EQ(advanced.cameraPos.y, skipped.cameraPos.y);
    EXPECT_EQ(advanced.angleZ, skipped.angleZ);
    EXPECT_EQ(advanced.angleY, skipped.angleY);
    EXPECT_EQ(advanced.basisAngleZ, skipped.basisAngleZ);
    EXPECT_EQ(advanced.basisAngleY, skipped.basisAngleY);
    EXPECT_EQ(advanced.shellPhase, skipped.shellPhase);
    EXPECT_EQ(advanced.shellRadius, skipped.shellRadius);
    EXPECT_EQ(advanced.frameCount, skipped.frameCount);
    EXPECT_EQ(advanced.cameraCell.y, skipped.cameraCell.y);
  }
}

TEST(CameraState, TitleRhythm) {
  CameraState s;
  for (int count = 1; count <= 65; ++count) {
    s.Advance();
    const bool expected = count < 8 || (count >= 16 && count < 24) || (count >= 32 && count < 40) ||
                          (count >= 48 && count < 56) || count >= 64;
    EXPECT_EQ(s.SetsTitle(), expected) << "frameCount " << count;
  }
}

TEST(CameraState, CellRuleOnFaces) {
  // Negative multiples of 30 land in the cell below the face; this is what
  // a float reciprocal times the coordinate gives, and what division by 30
  // would not.
  EXPECT_EQ(CellOf(-30.0f), -2);
  EXPECT_EQ(CellOf(-60.0f), -3);
  EXPECT_EQ(CellOf(30.0f), 1);
  EXPECT_EQ(CellOf(0.0f), 0);
  EXPECT_EQ(CellOf(15.0f), 0);
  // Every other position the camera reaches is in floor(y / 30).
  for (int y = -200000; y <= 0; ++y) {
    if (y % 30 == 0 && y != 0) continue;
    ASSERT_EQ(CellOf(static_cast<float>(y)), static_cast<int32_t>(std::floor(y / 30.0)))
        << "y = " << y;
  }
}

TEST(CameraState, CameraStopsAtTwoToTheTwentyFour) {
  CameraState s;
  s.cameraPos.y = -16777215.0f;
  s.Advance();
  EXPECT_EQ(s.cameraPos.y, -16777216.0f);
  const float angle = s.angleZ;
  s.Advance();
  EXPECT_EQ(s.cameraPos.y, -16777216.0f);
  EXPECT_NE(s.angleZ, angle);
}

TEST(FrameRate, SixtyFourBitArithmetic) {
  // The first title divides by the few microseconds since the start sample
  // plus one.
  EXPECT_EQ(FrameRate(1, 1000, 999), 1000000);
  EXPECT_EQ(FrameRate(1, 1004, 999), 200000);
  // 2,148 frames times a million passes 2^31.
  EXPECT_EQ(FrameRate(2148, 1000001, 1), 2148);
  EXPECT_EQ(FrameRate(2148, 2, 1), 2148000000);
  // Past 2^31 frames the count still gives the right rate.
  EXPECT_EQ(FrameRate(int64_t{3} << 31, 10000000001, 1), (int64_t{3} << 31) / 10000);
}

TEST(FrameRate, TitleText) {
  char text[kTitleCapacity];
  EXPECT_EQ(FormatTitle(57, text), 6u);
  EXPECT_STREQ(text, "57 fps");
  FormatTitle(INT64_MAX, text);
  EXPECT_EQ(std::string(text), std::to_string(INT64_MAX) + " fps");
}

// A window stand-in with a clock that advances 250 microseconds per read, which checks at
// each present that the frame is all there.
class RecordingTarget : public FrameTarget {
 public:
  explicit RecordingTarget(const uint8_t* pixels) : fPixels(pixels) {}
  int64_t Now() override { return fClock += 250; }
  void SetTitle(const char* text) override { titles.emplace_back(text); }
  void Present() override {
    std::vector<uint8_t> expected(kFrameBytes);
    RenderFrameScalar(loop->State(), expected.data());
    wholeFrames += std::memcmp(fPixels, expected.data(), kFrameBytes) == 0;
    ++presents;
  }
  const FrameLoop* loop = nullptr;
  std::vector<std::string> titles;
  int presents = 0, wholeFrames = 0;

 private:
  const uint8_t* fPixels;
  int64_t fClock = 1000000;
};

// The same events in the same order with the render thread alone and with workers.
class FrameLoopWith : public ::testing::TestWithParam<int> {};

TEST_P(FrameLoopWith, TitlesAndPresents) {
  std::vector<uint8_t> pixels(kFrameBytes, 0xaa);
  RecordingTarget target(pixels.data());
  FrameLoop loop(pixels.data(), target, GetParam());
  target.loop = &loop;
  EXPECT_EQ(loop.StartTime(), 1000250 - 1);
  for (int i = 0; i < 17; ++i) loop.RunFrame();
  EXPECT_EQ(target.presents, 17);
  EXPECT_EQ(target.wholeFrames, 17);
  // Counts 1-7 and 16-17 set the title. Only titles read the clock, so the
  // j-th title is 250 j + 1 microseconds after the start time.
  ASSERT_EQ(target.titles.size(), 9u);
  EXPECT_EQ(target.titles[0], "3984 fps");  // 1,000,000 / 251
  EXPECT_EQ(target.titles[7], "7996 fps");  // 16,000,000 / 2,001
  for (int k = 0; k < kFramePixels; ++k) ASSERT_EQ(pixels[4 * k + 3], 0);
}

INSTANTIATE_TEST_SUITE_P(, FrameLoopWith, ::testing::Values(1, 4), [](const auto& info) {
  return std::to_string(info.param) + "Threads";
});

// A thread told to end leaves the frame it traces at once, and the present that follows
// (where the kit's thread unwinds) ends it; the workers end with the loop.
TEST(FrameLoop, WithWorkersLeavesAFrameForAThreadThatIsEnding) {
  struct Ended {};
  class EndingTarget : public FrameTarget {
   public:
    int64_t Now() override { return 1; }
    void SetTitle(const char*) override {}
    void Present() override { throw Ended{}; }
    bool Ending() override { return ++asked > 0; }
    int asked = 0;
  } target;
  std::vector<uint8_t> pixels(kFrameBytes, 0xaa);
  {
    FrameLoop loop(pixels.data(), target, 4);
    EXPECT_THROW(loop.RunFrame(), Ended);
  }
  EXPECT_EQ(target.asked, 1);
}

}  // namespace
}  // namespace lumvex
