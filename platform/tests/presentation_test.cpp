// What the kit records of a window's pictures, and how a drawing thread waits for its
// display in the modes that show every frame.
#include "kit/presentation.h"

#include <Looper.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "kit/backingstore.h"

namespace {

using namespace std::chrono_literals;
using lumvex::kit::BackingStore;
using lumvex::kit::LatencyHistogram;
using lumvex::kit::PictureClock;
using lumvex::kit::PictureRecord;
using lumvex::kit::PresentMode;
using lumvex::kit::PresentModeNamed;
using lumvex::kit::Scene;

TEST(PresentMode, NamesReadBack) {
  for (const PresentMode mode : {PresentMode::Mailbox, PresentMode::Fifo, PresentMode::Immediate}) {
    EXPECT_EQ(PresentModeNamed(lumvex::kit::PresentModeName(mode)), mode);
  }
  for (const char* name : {"", "FIFO", "fifo ", "vsync"}) {
    EXPECT_EQ(PresentModeNamed(name), std::nullopt) << name;
  }
}

// The quantiles of runs of every length and spread, against the exact nearest-rank ones.
TEST(LatencyHistogram, QuantilesAreWithinOnePercentOfTheExactOnes) {
  std::mt19937_64 random(20);
  struct Case {
    int samples;
    double lowest, highest;  // microseconds, spread evenly on a log scale
  };
  for (const Case c : {Case{1, 5e3, 5e3}, Case{7, 10, 90}, Case{1000, 1, 1e3},
                       Case{100000, 100, 1e7}, Case{5000, 3e9, 5e11}}) {
    std::uniform_real_distribution<double> exponent(std::log(c.lowest), std::log(c.highest));
    LatencyHistogram histogram;
    std::vector<int64_t> values;
    for (int i = 0; i < c.samples; ++i) {
      values.push_back(std::llround(std::exp(exponent(random))));
      histogram.Add(std::chrono::microseconds(values.back()));
    }
    std::ranges::sort(values);
    EXPECT_EQ(histogram.Count(), static_cast<uint64_t>(c.samples));
    for (const double q : {0.5, 0.99, 1.0}) {
      const auto rank = static_cast<size_t>(std::ceil(q * c.samples));
      const double exact = static_cast<double>(values[rank - 1]);
      const double got = static_cast<double>(histogram.Quantile(q)->count());
      EXPECT_NEAR(got, exact, std::max(0.01 * exact, 0.5))
          << c.samples << " samples from " << c.lowest << ", quantile " << q;
    }
  }
  EXPECT_EQ(LatencyHistogram().Quantile(0.5), std::nullopt);
}

// A frame shown again (an uncovered window) is one picture; content without a frame (a
// window just resized) none.
TEST(PictureRecord, CountsTheFirstPictureOfEachFrame) {
  PictureRecord record;
  const auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(record.Figures().clock, PictureClock::None);
  // Latencies below 128 µs are kept exactly.
  record.Shown(1, t, t + 100us, PictureClock::PutCompletion);
  record.Shown(1, t, t + 20ms, PictureClock::PutCompletion);
  record.Shown(0, t, t + 30ms, PictureClock::PutCompletion);
  record.Shown(3, t + 10ms, t + 10ms + 40us, PictureClock::PutCompletion);
  record.Discarded(4, PictureClock::PutCompletion);
  const lumvex::kit::PresentationFigures figures = record.Figures();
  EXPECT_EQ(figures.shown, 2u);
  EXPECT_EQ(figures.discarded, 1u);
  EXPECT_EQ(figures.median, 40us);
  EXPECT_EQ(figures.percentile99, 100us);
  EXPECT_EQ(figures.clock, PictureClock::PutCompletion);
}

// One frame of a 2 x 1 window.
void DrawFrame(BackingStore& store) {
  const uint32_t pixels[2] = {1, 2};
  store.DrawBitmap(reinterpret_cast<const uint8_t*>(pixels), 2, 1, 8, {0, 0, 1, 0}, {0, 0, 1, 0},
                   {0, 0, 1, 0});
}

// In fifo and immediate mode the drawing thread goes on to its next lock only once the
// display has taken its frame; in mailbox mode it never waits.
TEST(DrawingThread, WaitsBeforeItsNextLockUntilTheDisplayTakesTheFrame) {
  for (const PresentMode mode : {PresentMode::Mailbox, PresentMode::Fifo, PresentMode::Immediate}) {
    SCOPED_TRACE(lumvex::kit::PresentModeName(mode));
    BLooper looper("window");
    auto store = std::make_shared<BackingStore>(2, 1);
    store->SetPresentMode(mode);
    Scene taken;
    store->TakeIfChanged(taken);  // the blank window
    std::atomic<bool> locked = false;
    std::thread drawer([&] {
      looper.Lock();
      DrawFrame(*store);
      if (mode != PresentMode::Mailbox) lumvex::kit::WaitBeforeNextLock(store);
      looper.Unlock();
      looper.Lock();
      locked = true;
      looper.Unlock();
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(locked, mode == PresentMode::Mailbox);
    EXPECT_TRUE(store->TakeIfChanged(taken));
    EXPECT_EQ(taken.stamp.frame, 1u);
    drawer.join();
    EXPECT_TRUE(locked);
  }
}

}  // namespace
