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
using lumvex::kit::FrameEnd;
using lumvex::kit::FrameFate;
using lumvex::kit::FrameObserver;
using lumvex::kit::FrameState;
using lumvex::kit::LatencyHistogram;
using lumvex::kit::PictureClock;
using lumvex::kit::PictureRecord;
using lumvex::kit::PolicyOf;
using lumvex::kit::PresentModeNamed;
using lumvex::kit::PresentPolicies;
using lumvex::kit::PresentPolicy;
using lumvex::kit::Scene;

TEST(PresentMode, NamesReadBack) {
  for (const PresentPolicy& policy : PresentPolicies()) {
    EXPECT_EQ(&PolicyOf(policy.mode), &policy);
    EXPECT_EQ(PresentModeNamed(lumvex::kit::PresentModeName(policy.mode)), policy.mode);
  }
  for (const char* name : {"", "FIFO", "fifo ", "vsync"}) {
    EXPECT_EQ(PresentModeNamed(name), std::nullopt) << name;
  }
}

// A row that the kit could not keep: a drawer that waits for a take that a hidden window
// never makes waits for ever, and a frame that no wait keeps in the store may be replaced
// by the next before any picture.
TEST(PresentMode, PoliciesHoldTogether) {
  for (const PresentPolicy& policy : PresentPolicies()) {
    SCOPED_TRACE(policy.name);
    EXPECT_TRUE(!policy.drawerWaitsForTake || policy.takesWhileHidden);
    EXPECT_TRUE(!policy.showsEveryFrame || policy.drawerWaitsForTake);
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

// One frame of a 2 x 1 window.
void DrawFrame(BackingStore& store) {
  const uint32_t pixels[2] = {1, 2};
  store.DrawBitmap(reinterpret_cast<const uint8_t*>(pixels), 2, 1, 8, {0, 0, 1, 0}, {0, 0, 1, 0},
                   {0, 0, 1, 0});
}

// A frame shown again (an uncovered window) is one picture; content without a frame (a
// window just resized) none.
TEST(PictureRecord, CountsTheFirstPictureOfEachFrame) {
  PictureRecord record;
  const auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(record.Figures().clock, PictureClock::None);
  record.Drawn(1, t);
  record.Taken(1);
  // Latencies below 128 µs are kept exactly.
  record.Shown(1, t + 100us, PictureClock::PutCompletion);
  record.Shown(1, t + 20ms, PictureClock::PutCompletion);
  record.Shown(0, t + 30ms, PictureClock::PutCompletion);
  record.Drawn(2, t + 5ms);
  record.Drawn(3, t + 10ms);
  record.Taken(3);
  record.Shown(3, t + 10ms + 40us, PictureClock::PutCompletion);
  record.Drawn(4, t + 20ms);
  record.Taken(4);
  record.Discarded(4, FrameFate::Replaced, PictureClock::PutCompletion);
  const lumvex::kit::PresentationFigures figures = record.Figures();
  EXPECT_EQ(figures.shown, 2u);
  EXPECT_EQ(figures.discarded, 2u) << "frame 2, replaced before its take, and frame 4";
  EXPECT_EQ(figures.frames, 4u);
  EXPECT_EQ(figures.pending, 0u);
  EXPECT_EQ(figures.median, 40us);
  EXPECT_EQ(figures.percentile99, 100us);
  EXPECT_EQ(figures.clock, PictureClock::PutCompletion);
}

// The time hidden runs from the display's word, or the first frame that ended hidden, to
// its word that the window is seen again or the next picture shown later than its start.
TEST(PictureRecord, CountsTheTimeNothingOfTheWindowCouldBeSeen) {
  PictureRecord record;
  const auto t = std::chrono::steady_clock::now() - 10s;
  record.Unseen(t);
  record.Unseen(t + 1s);
  record.Seen(t + 2s);
  EXPECT_EQ(record.Figures().hidden, 2s) << "the first word of a spell starts it";
  record.Seen(t + 3s);
  record.Unseen(t + 4s);
  record.Drawn(1, t + 3s);
  record.Taken(1);
  record.Shown(1, t + 3500ms, PictureClock::FrameCallbacks);
  EXPECT_GE(record.Figures().hidden, 2s + 6s)
      << "a picture shown before the spell began ends none: it lasts until now";
  record.Drawn(2, t + 4s);
  record.Taken(2);
  record.Shown(2, t + 5s, PictureClock::FrameCallbacks);
  EXPECT_EQ(record.Figures().hidden, 3s);
  record.Drawn(3, t + 6s);
  record.Taken(3);
  record.Discarded(3, FrameFate::Hidden, PictureClock::FrameCallbacks);
  const auto hidden = record.Figures().hidden;
  EXPECT_GE(hidden, 3s) << "a frame that ends hidden starts a spell, which lasts";
  record.End();
  const auto final = record.Figures().hidden;
  EXPECT_GE(final, hidden);
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(record.Figures().hidden, final) << "the window's end ends the spell";
}

// Hears every frame's end, as a per-frame log would.
class Ends final : public FrameObserver {
 public:
  void FrameEnded(const FrameEnd& end) override { ends.push_back(end); }
  std::vector<FrameEnd> ends;
};

// One step of a frame's way, as the store and a display take it: D a frame handed over,
// T the display's take, S a picture of what it took last shown, H and X that frame given
// up hidden and stale, R a resize, E the window's end.
struct Way {
  const char* name;
  const char* steps;
  // The fate of each frame, in the order of the frames.
  std::vector<FrameFate> fates;
};

void PrintTo(const Way& way, std::ostream* out) { *out << way.name; }

class FrameQueue : public ::testing::TestWithParam<Way> {};

// Every frame handed over ends once, as its way says, with its hand-over time; the figures
// add up to the frames; and a frame is Drawn until its take, Taken after it.
TEST_P(FrameQueue, EndsEveryFrameOnceAsItsWaySays) {
  BackingStore store(2, 1);
  Ends ends;
  store.Observe(&ends);
  Scene taken;
  store.TakeIfChanged(taken);  // the blank window
  uint64_t frames = 0;
  bool ended = false;
  for (const char* step = GetParam().steps; *step != '\0'; ++step) {
    const auto now = std::chrono::steady_clock::now();
    switch (*step) {
      case 'D':
        DrawFrame(store);
        ++frames;
        if (!ended) {
          EXPECT_EQ(store.StateOf(frames), FrameState::Drawn);
        }
        break;
      case 'T':
        store.TakeIfChanged(taken);
        if (!ended && taken.stamp.frame != 0 && !std::ranges::any_of(ends.ends, [&](const FrameEnd& e) {
              return e.frame == taken.stamp.frame;
            })) {
          EXPECT_EQ(store.StateOf(taken.stamp.frame), FrameState::Taken);
        }
        break;
      case 'S':
        store.PictureShown(taken.stamp, now, PictureClock::PutCompletion);
        break;
      case 'H':
        store.PictureDiscarded(taken.stamp, FrameFate::Hidden, PictureClock::PutCompletion);
        break;
      case 'X':
        store.PictureDiscarded(taken.stamp, FrameFate::Stale, PictureClock::PutCompletion);
        break;
      case 'R':
        store.Resize(3, 2);
        store.Resize(2, 1);
        break;
      case 'E':
        store.EndFrames();
        ended = true;
        break;
      default:
        FAIL() << "no such step: " << *step;
    }
  }
  std::ranges::sort(ends.ends, {}, &FrameEnd::frame);
  ASSERT_EQ(ends.ends.size(), GetParam().fates.size()) << "frames ended, counting repeats";
  for (size_t i = 0; i < ends.ends.size(); ++i) {
    EXPECT_EQ(ends.ends[i].frame, i + 1);
    EXPECT_EQ(lumvex::kit::FrameFateName(ends.ends[i].fate),
              std::string(lumvex::kit::FrameFateName(GetParam().fates[i])))
        << "frame " << i + 1;
    EXPECT_NE(ends.ends[i].drawn, std::chrono::steady_clock::time_point{}) << "frame " << i + 1;
  }
  const lumvex::kit::PresentationFigures f = store.Figures();
  EXPECT_EQ(f.frames, GetParam().fates.size());
  EXPECT_EQ(f.shown + f.discarded + f.pending, f.frames);
  EXPECT_EQ(f.shown, static_cast<uint64_t>(std::ranges::count(GetParam().fates, FrameFate::Shown)));
  EXPECT_EQ(f.pending,
            static_cast<uint64_t>(std::ranges::count(GetParam().fates, FrameFate::Pending)));
}

constexpr FrameFate kShown = FrameFate::Shown, kReplaced = FrameFate::Replaced,
                    kStale = FrameFate::Stale, kHidden = FrameFate::Hidden,
                    kPending = FrameFate::Pending;

INSTANTIATE_TEST_SUITE_P(
    , FrameQueue,
    ::testing::Values(
        Way{"EachFrameShown", "DTSDTSE", {kShown, kShown}},
        Way{"ANewerFrameReplacesOneNotTaken", "DDTSE", {kReplaced, kShown}},
        Way{"AResizeMakesAFrameNotTakenStale", "DRTSE", {kStale}},
        Way{"AFrameTakenBeforeAResizeIsShown", "DTRSE", {kShown}},
        Way{"AFrameTakenWhileHiddenEndsHidden", "DTHDTSE", {kHidden, kShown}},
        Way{"AFrameGivenUpEndsStale", "DTXE", {kStale}},
        Way{"ANewerPictureEndsOlderFramesTaken", "DTDTSE", {kReplaced, kShown}},
        Way{"FramesOnTheirWayAtTheEndArePending", "DTDE", {kPending, kPending}},
        Way{"AFrameAfterTheEndIsPendingAtOnce", "DEDTS", {kPending, kPending}},
        Way{"AnAnswerAfterTheEndChangesNothing", "DTES", {kPending}},
        Way{"APictureShownAgainIsOneEnd", "DTSSTSE", {kShown}}),
    ::testing::PrintToStringParamName());

// What ends a drawing thread's wait for its display, and what becomes of its frame then.
struct WaitEnd {
  const char* name;
  void (*act)(BackingStore& store);
  FrameFate fate;  // of the frame waited for, once the window has ended
};

void PrintTo(const WaitEnd& end, std::ostream* out) { *out << end.name; }

const WaitEnd kWaitEnds[] = {
    {"TheDisplaysTake",
     [](BackingStore& store) {
       Scene taken;
       EXPECT_TRUE(store.TakeIfChanged(taken));
       EXPECT_EQ(taken.stamp.frame, 1u);
       store.PictureShown(taken.stamp, std::chrono::steady_clock::now(),
                          PictureClock::PutCompletion);
     },
     FrameFate::Shown},
    // The display takes nothing more at the old size: the frame is stale, and nothing is
    // due to be taken.
    {"AResize", [](BackingStore& store) { store.Resize(4, 3); }, FrameFate::Stale},
    {"TheDisplaysEnd", [](BackingStore& store) { store.StopWaiting(); }, FrameFate::Pending},
};

class DrawingThread : public ::testing::TestWithParam<WaitEnd> {};

// In the modes whose drawer waits for the take (fifo, immediate) the drawing thread goes
// on to its next lock only once no take of its frame is due; in the others it never waits.
TEST_P(DrawingThread, WaitsBeforeItsNextLockUntilNoTakeIsDue) {
  for (const PresentPolicy& policy : PresentPolicies()) {
    SCOPED_TRACE(policy.name);
    const bool waits = policy.drawerWaitsForTake;
    BLooper looper("window");
    auto store = std::make_shared<BackingStore>(2, 1);
    store->SetPresentMode(policy.mode);
    Ends ends;
    store->Observe(&ends);
    Scene taken;
    store->TakeIfChanged(taken);  // the blank window
    std::atomic<bool> locked = false;
    std::thread drawer([&] {
      looper.Lock();
      DrawFrame(*store);
      if (store->Policy().drawerWaitsForTake) lumvex::kit::WaitBeforeNextLock(store);
      looper.Unlock();
      looper.Lock();
      locked = true;
      looper.Unlock();
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(locked, !waits);
    GetParam().act(*store);
    drawer.join();
    EXPECT_TRUE(locked);
    store->EndFrames();
    ASSERT_EQ(ends.ends.size(), 1u);
    EXPECT_EQ(ends.ends[0].fate, GetParam().fate);
  }
}

INSTANTIATE_TEST_SUITE_P(, DrawingThread, ::testing::ValuesIn(kWaitEnds),
                         ::testing::PrintToStringParamName());

}  // namespace
