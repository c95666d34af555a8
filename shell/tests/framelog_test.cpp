// The per-frame log's parts without a display: the frame-time figures against their
// definitions, the rows' text, and the recorder putting frames and fates together in
// order from threads of their own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "framelog.h"
#include "framestats.h"
#include "common/outfile.h"

namespace lumvex {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The figures by their definitions, from all the times.
FrameTimeFigures Exact(std::vector<int64_t> micro) {
  std::sort(micro.begin(), micro.end());
  const uint64_t n = micro.size();
  const auto at = [&](uint64_t tenths) {
    return static_cast<double>(micro[PercentileRank(n, tenths) - 1]) / 1000;
  };
  const auto low = [&](uint64_t count) {
    double sum = 0;
    for (uint64_t i = 0; i < count; ++i) sum += static_cast<double>(micro[n - 1 - i]);
    return 1000 / (sum / static_cast<double>(count) / 1000);
  };
  FrameTimeFigures f;
  f.frames = n;
  f.medianMs = at(500);
  f.p90Ms = at(900);
  f.p99Ms = at(990);
  f.p99_9Ms = at(999);
  f.maxMs = static_cast<double>(micro.back()) / 1000;
  f.p1Fps = 1000 / f.p99Ms;
  f.p0_1Fps = 1000 / f.p99_9Ms;
  f.low1Fps = low((n + 99) / 100);
  f.low0_1Fps = low((n + 999) / 1000);
  return f;
}

struct Distribution {
  const char* name;
  std::vector<int64_t> (*make)();
};

void PrintTo(const Distribution& d, std::ostream* out) { *out << d.name; }

std::vector<int64_t> Random(size_t n, int64_t low, int64_t high, int seed) {
  std::mt19937_64 random(static_cast<uint64_t>(seed));
  std::uniform_int_distribution<int64_t> pick(low, high);
  std::vector<int64_t> out(n);
  for (int64_t& v : out) v = pick(random);
  return out;
}

const Distribution kDistributions[] = {
    {"OneFrame", [] { return std::vector<int64_t>{16667}; }},
    {"SevenFrames", [] { return std::vector<int64_t>{5, 4000, 17000, 16000, 3, 90000, 16667}; }},
    {"FifoPaced", [] { return Random(100000, 16000, 17400, 1); }},
    {"FastBelowTheExactLimit", [] { return Random(50001, 300, 4000, 2); }},
    {"FastWithStalls",
     [] {
       std::vector<int64_t> v = Random(200000, 1500, 2500, 3);
       for (size_t i = 0; i < v.size(); i += 97) v[i] = 250000 + static_cast<int64_t>(i % 1000);
       return v;
     }},
    {"HoursLong", [] { return Random(3000, 1, int64_t{3600} * 1000000 * 50, 4); }},
};

class FrameTimeFiguresOf : public ::testing::TestWithParam<Distribution> {};

// Within 0.1% of the definitions (the histogram's buckets are within 0.025%).
TEST_P(FrameTimeFiguresOf, MatchTheirDefinitions) {
  const std::vector<int64_t> times = GetParam().make();
  FrameTimeHistogram histogram;
  for (const int64_t t : times) histogram.Add(t);
  const std::optional<FrameTimeFigures> got = Figures(histogram);
  ASSERT_TRUE(got);
  const FrameTimeFigures want = Exact(times);
  EXPECT_EQ(got->frames, want.frames);
  const std::pair<const char*, std::pair<double, double>> pairs[] = {
      {"median", {got->medianMs, want.medianMs}}, {"p90", {got->p90Ms, want.p90Ms}},
      {"p99", {got->p99Ms, want.p99Ms}},          {"p99_9", {got->p99_9Ms, want.p99_9Ms}},
      {"max", {got->maxMs, want.maxMs}},          {"p1", {got->p1Fps, want.p1Fps}},
      {"p0_1", {got->p0_1Fps, want.p0_1Fps}},     {"low_1", {got->low1Fps, want.low1Fps}},
      {"low_0_1", {got->low0_1Fps, want.low0_1Fps}}};
  for (const auto& [name, values] : pairs) {
    EXPECT_NEAR(values.first, values.second, 0.001 * values.second) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(, FrameTimeFiguresOf, ::testing::ValuesIn(kDistributions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameTimeFigures, AreNothingWithoutFrames) { EXPECT_FALSE(Figures(FrameTimeHistogram())); }

TEST(FrameRows, GiveMillisecondsWithThreeDecimalsAndLeaveTheUnshownEmpty) {
  const struct {
    FrameRow row;
    const char* text;
  } cases[] = {
      {{1, 906, 1747, 9, 1837, kit::FrameFate::Shown, 17088, 14367},
       "1,0.906,1.747,0.009,1.837,shown,17.088,14.367\n"},
      {{123456, 3600000123, 2000, 0, 2001, kit::FrameFate::Replaced, 0, 0},
       "123456,3600000.123,2.000,0.000,2.001,replaced,,\n"},
      {{7, 0, 0, 0, 0, kit::FrameFate::Pending, 0, 0}, "7,0.000,0.000,0.000,0.000,pending,,\n"},
  };
  for (const auto& c : cases) {
    std::string text;
    AppendRow(c.row, text);
    EXPECT_EQ(text, c.text);
  }
}

// Every fate the writer can write is a word of the log's format, the shown one first, and
// a row has as many fields as the header has columns.
TEST(FrameRows, SayWhatTheFormatDefines) {
  using kit::FrameFate;
  for (const FrameFate fate : {FrameFate::Shown, FrameFate::Replaced, FrameFate::Stale,
                               FrameFate::Hidden, FrameFate::Pending}) {
    const std::string_view name = kit::FrameFateName(fate);
    EXPECT_NE(std::find(framelog::kOutcomes.begin(), framelog::kOutcomes.end(), name),
              framelog::kOutcomes.end())
        << name;
    EXPECT_EQ(name == framelog::kShownOutcome, fate == FrameFate::Shown) << name;
    std::string text;
    AppendRow({1, 0, 0, 0, 0, fate, 0, 0}, text);
    EXPECT_EQ(std::count(text.begin(), text.end(), ','), framelog::kColumnCount - 1) << text;
  }
  EXPECT_EQ(std::count(framelog::kHeader.begin(), framelog::kHeader.end(), ','),
            framelog::kColumnCount - 1);
}

// A recorder that writes into a file of the test's own.
class Recording : public ::testing::Test {
 protected:
  Recording() {
    std::string pattern = (fs::temp_directory_path() / "lumvex-framelog-XXXXXX").string();
    fFolder = mkdtemp(pattern.data());
    fLog.KeepFailures();
    EXPECT_TRUE(fLog.Open((fFolder / "log.csv").string()));
  }
  ~Recording() override { fs::remove_all(fFolder); }

  // Frame f of a run whose frames each take 2 ms, 0.5 of it waiting.
  FrameTimes Times(uint64_t f) const {
    const Clock::time_point start = fOrigin + std::chrono::microseconds(2000 * (f - 1));
    return {f, start, start + 1500us, start + 1600us, start + 2000us};
  }

  std::vector<std::string> Rows() const {
    std::ifstream in(fFolder / "log.csv");
    std::vector<std::string> rows;
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    return rows;
  }

  fs::path fFolder;
  Output fLog;
  Clock::time_point fOrigin = Clock::now();
};

// The display tells fates out of order, on a thread of its own, while frames arrive; the
// rows come out in frame order, each with its fate, those never told as pending.
TEST_F(Recording, WritesRowsInFrameOrderWithTheirFates) {
  constexpr uint64_t kFrames = 20000;
  FrameRecorder recorder(&fLog);
  recorder.Start(fOrigin);
  std::atomic<uint64_t> rendered{0};
  std::thread display([&] {
    std::mt19937 random(5);
    for (uint64_t from = 1; from <= kFrames - 100; from += 50) {
      // As a display does, it tells only of frames that it was given.
      while (rendered.load() < from + 49) std::this_thread::sleep_for(1ms);
      std::vector<uint64_t> frames(50);
      for (uint64_t i = 0; i < 50; ++i) frames[i] = from + i;
      std::shuffle(frames.begin(), frames.end(), random);
      for (const uint64_t f : frames) {
        if (f % 7 == 0) continue;  // never told
        const Clock::time_point end = Times(f).end;
        recorder.FrameEnded(f % 3 == 0 ? kit::FrameEnd{f, end, kit::FrameFate::Shown, end + 3ms}
                                       : kit::FrameEnd{f, {}, kit::FrameFate::Replaced, {}});
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  for (uint64_t f = 1; f <= kFrames; ++f) {
    recorder.Rendered(Times(f));
    rendered.store(f);
    // Slower than the writer, as frames come.
    if (f % 500 == 0) std::this_thread::sleep_for(30ms);
  }
  display.join();
  EXPECT_EQ(recorder.Finish(kFrames), "");
  const std::vector<std::string> rows = Rows();
  ASSERT_EQ(rows.size(), kFrames + 1);
  EXPECT_EQ(rows[0] + "\n", framelog::kHeader);
  for (uint64_t f = 1; f <= kFrames; ++f) {
    const std::string fate = f % 7 == 0 || f > kFrames - 100 ? "pending"
                             : f % 3 == 0                    ? "shown"
                                                             : "replaced";
    std::string want;
    const int64_t start = 2000 * static_cast<int64_t>(f - 1);
    AppendRow({f, start, 1500, 100, 2000,
               fate == "shown"      ? kit::FrameFate::Shown
               : fate == "replaced" ? kit::FrameFate::Replaced
                                    : kit::FrameFate::Pending,
               start + 2000 + 3000, 3000},
              want);
    ASSERT_EQ(rows[f] + "\n", want) << f;
  }
  EXPECT_EQ(recorder.Times().Count(), kFrames);
  EXPECT_EQ(recorder.LongestLatencyUs(), 3000);
}

// A render thread faster than the writer costs rows, never a wait; the end says how many.
TEST_F(Recording, SaysHowManyRowsARingThatOverflowedCost) {
  constexpr uint64_t kFrames = 50000;
  FrameRecorder recorder(&fLog);
  recorder.Start(fOrigin);
  for (uint64_t f = 1; f <= kFrames; ++f) recorder.Rendered(Times(f));
  const std::string said = recorder.Finish(kFrames);
  const std::vector<std::string> rows = Rows();
  ASSERT_LT(rows.size(), kFrames + 1);
  EXPECT_EQ(said, "could not keep up: " + std::to_string(kFrames + 1 - rows.size()) + " of " +
                      std::to_string(kFrames) + " rows lost");
  uint64_t last = 0;
  for (size_t i = 1; i < rows.size(); ++i) {
    const uint64_t f = std::stoull(rows[i]);
    EXPECT_GT(f, last);
    last = f;
  }
}

// A fate that comes after its frame had to be written (4096 frames later) is counted.
TEST_F(Recording, CountsFatesThatCameTooLate) {
  FrameRecorder recorder(&fLog);
  recorder.Start(fOrigin);
  for (uint64_t f = 1; f <= 6000; ++f) {
    recorder.Rendered(Times(f));
    if (f % 1000 == 0) std::this_thread::sleep_for(50ms);
  }
  recorder.FrameEnded({1, Times(1).end, kit::FrameFate::Shown, Times(1).end + 1ms});
  EXPECT_EQ(recorder.Finish(6000),
            "could not keep up: 1 rows written before the display told their frame's end");
  EXPECT_EQ(Rows().size(), 6001u);
}

}  // namespace
}  // namespace lumvex
