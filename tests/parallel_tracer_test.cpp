// Frames traced by several threads against the same frames traced by one: byte for byte,
// whatever the number of threads and the length of the runs they take, also while a
// worker is held in the middle of a run; and a frame left when the owner is told to stop.
#include "parallel_tracer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "known_frames.h"
#include "sha256.h"
#include "spread_frames.h"

namespace lumvex {
namespace {

class ParallelFrames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { BuildRayTable(); }
};

struct Split {
  int threads, raysPerRun;
  bool ahead = false;  // each frame given with the next, which the threads trace ahead
};

TEST_F(ParallelFrames, AreTheOneThreadFramesByteForByte) {
  const std::vector<std::pair<std::string, CameraState>> frames = test::SpreadFrames(360);
  std::vector<std::vector<uint8_t>> want;
  for (const auto& [name, s] : frames) {
    want.emplace_back(kFrameBytes, 0xee);
    RenderFrame(s, want.back().data());
  }
  const Split splits[] = {
      {1, kRaysPerRun}, {2, kRaysPerRun}, {3, kRaysPerRun}, {7, kRaysPerRun},
      // Runs shorter than a vector, of an odd length, and fewer rays in a run than
      // threads; and one run for the whole frame, which leaves the workers none.
      {7, 5}, {12, 3}, {3, kFramePixels + 1},
      // The same, each frame traced ahead while the one before it is finished.
      {2, kRaysPerRun, true}, {7, kRaysPerRun, true}, {7, 5, true}, {3, kFramePixels + 1, true}};
  for (const Split split : splits) {
    // As many CPUs as threads, so that every worker traces.
    ParallelTracer tracer(split.threads, split.raysPerRun, split.threads);
    ASSERT_EQ(tracer.Threads(), split.threads);
    for (size_t f = 0; f < frames.size(); ++f) {
      SCOPED_TRACE(frames[f].first + " with " + std::to_string(split.threads) + " threads, runs of " +
                   std::to_string(split.raysPerRun) + (split.ahead ? ", ahead" : ""));
      const CameraState* next = split.ahead ? &frames[(f + 1) % frames.size()].second : nullptr;
      std::vector<uint8_t> got(kFrameBytes, 0xdd);
      EXPECT_TRUE(tracer.RenderFrame(frames[f].second, got.data(), {}, next));
      EXPECT_TRUE(got == want[f]);
    }
  }
}

TEST_F(ParallelFrames, KeepTheKnownDigestsWithFourThreads) {
  ParallelTracer tracer(4);
  CameraState s;
  std::vector<uint8_t> pixels(kFrameBytes, 0xff);
  for (int n = 0; n <= 29; ++n) {
    s.Advance();
    if (n != 0 && n != 29) continue;
    ASSERT_TRUE(tracer.RenderFrame(s, pixels.data()));
    EXPECT_EQ(test::Sha256Hex(pixels.data(), pixels.size()),
              n == 0 ? test::kFrame0Sha256 : test::kFrame29Sha256)
        << "frame " << n;
  }
}

// What each frame is given as the one to trace next.
enum class Ahead { kNone, kTheNext, kOneNeverTraced };

// A worker that stops with a run in hand (as one taken off its core does) holds up no
// frame: the others trace its run again. Every frame while it is held, and after it is let
// go with its run of an old frame, is the one thread's, and none is left unfinished; so
// also where the threads trace the next frame ahead, where it is held in a frame traced
// ahead, and where the frame traced ahead is not the one asked for next.
TEST_F(ParallelFrames, GoOnWithTheOneThreadBytesWhileAWorkerIsHeld) {
  const std::vector<std::pair<std::string, CameraState>> frames = test::SpreadFrames(90);
  std::vector<std::vector<uint8_t>> want;
  for (const auto& [name, s] : frames) {
    want.emplace_back(kFrameBytes);
    RenderFrame(s, want.back().data());
  }
  const char* const names[] = {"nothing ahead", "the next frame ahead", "another frame ahead"};
  // One thread has no workers to trace ahead.
  const struct {
    Ahead ahead;
    std::vector<int> threads;
  } cases[] = {{Ahead::kNone, {1, 2, 3, 7, 64}},
               {Ahead::kTheNext, {2, 3, 7, 64}},
               {Ahead::kOneNeverTraced, {3, 64}}};
  for (const auto& [ahead, counts] : cases) {
    for (const int threads : counts) {
      ParallelTracer tracer(threads, kRaysPerRun, threads);
      size_t next = 0;
      int traced = 0, whole = 0;
      // Traces frames until `until` says to stop, at most `most`.
      auto trace = [&](int most, auto until) {
        for (int i = 0; i < most && !until(); ++i, ++next) {
          const size_t f = next % frames.size();
          SCOPED_TRACE(frames[f].first + " with " + std::to_string(threads) + " threads, " +
                       names[static_cast<int>(ahead)]);
          const CameraState* then = nullptr;
          if (ahead == Ahead::kTheNext) then = &frames[(f + 1) % frames.size()].second;
          if (ahead == Ahead::kOneNeverTraced) then = &frames[(f + 2) % frames.size()].second;
          std::vector<uint8_t> got(kFrameBytes, 0xdd);
          ++traced;
          whole += tracer.RenderFrame(frames[f].second, got.data(), {}, then);
          EXPECT_TRUE(got == want[f]);
        }
      };
      const auto never = [] { return false; };
      trace(10, never);
      if (threads > 1) {
        tracer.HoldWorker(threads / 2 - 1);
        trace(5000, [&] { return tracer.Holds() > 0; });
        EXPECT_EQ(tracer.Holds(), 1) << "the worker never took a run";
      }
      trace(30, never);
      tracer.HoldWorker(-1);
      trace(10, never);
      EXPECT_EQ(whole, traced) << threads << " threads, " << names[static_cast<int>(ahead)];
    }
  }
}

// A batch that the kernel's exactness conditions leave to TracePixel (a camera cell far
// out) is shared out the same way.
TEST_F(ParallelFrames, OutsideTheKernelAreTheOneThreadBytes) {
  CameraState s;
  s.Advance();
  const CameraBasis basis = s.Basis();
  RayBatch batch = FrameBatch(s, basis);
  batch.count = 2000;
  batch.cameraCell = {(1 << 26) + 1, 0, 0};
  ASSERT_FALSE(BatchFitsKernel(batch));
  std::vector<uint8_t> want(4 * batch.count, 0xee), got(4 * batch.count, 0xdd);
  TraceBatch(batch, want.data());
  ParallelTracer tracer(3, 7, 3);
  EXPECT_TRUE(tracer.Trace(batch, got.data()));
  EXPECT_TRUE(got == want);
}

// Rays so short that each uses up the samples of its cells: told to stop at its first
// question, the owner takes no run, and the workers none after those they took before
// it; the tracer then traces the next frame whole.
TEST_F(ParallelFrames, StopWhenToldLeavingTheFrameAndTraceTheNextWhole) {
  std::mt19937 random(3);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> slow;
  for (int k = 0; k < kFramePixels; ++k) {
    const float x = unit(random), y = unit(random), z = unit(random);
    const float scale = 0.001f / std::sqrt(x * x + y * y + z * z);
    slow.insert(slow.end(), {x * scale, y * scale, z * scale});
  }
  RayBatch batch;
  batch.directions = slow.data();
  batch.count = kFramePixels;
  batch.cameraPos = {23, 18, 13};
  batch.shellRadius = 19.202013f;
  ParallelTracer tracer(4, 16, 4);
  int asked = 0;
  const StopAsk stop{[](void* n) { return ++*static_cast<int*>(n) > 0; }, &asked};
  std::vector<uint8_t> pixels(kFrameBytes, 0xdd);
  // With the same rays again to trace ahead, which the stop throws away.
  EXPECT_FALSE(tracer.Trace(batch, pixels.data(), stop, &batch));
  EXPECT_EQ(asked, 1);
  // How many runs the workers took before the owner asked depends on how long the machine
  // kept the owner from running, which a loaded machine stretches: the frame is left
  // unfinished, however much of it they traced.
  int untouched = 0;
  for (int k = 0; k < kFramePixels; ++k) untouched += pixels[4 * k + 3] == 0xdd;
  EXPECT_GT(untouched, 0);

  CameraState s;
  s.Advance();
  std::vector<uint8_t> want(kFrameBytes);
  RenderFrame(s, want.data());
  EXPECT_TRUE(tracer.RenderFrame(s, pixels.data()));
  EXPECT_TRUE(pixels == want);
}

}  // namespace
}  // namespace lumvex
