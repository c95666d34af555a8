// The per-frame log's parts without a display: the frame-time figures against their
// definitions, the rows' text, and the recorder putting frames and fates together in
// order from threads of their own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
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

  // The log's rows; during the run, those in its temporary file, the folder's one file.
  std::vector<std::string> Rows() const {
    fs::path file = fFolder / "log.csv";
    for (const auto& e : fs::directory_iterator(fFolder)) file = e.path();
    std::ifstream in(file);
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
  const uint64_t written = rows.size() - 1;
  EXPECT_EQ(said, "could not keep up: " + std::to_string(written) + " of " +
                      std::to_string(kFrames) + " rows written, " +
                      std::to_string(kFrames - written) + " lost");
  uint64_t last = 0;
  for (size_t i = 1; i < rows.size(); ++i) {
    const uint64_t f = std::stoull(rows[i]);
    EXPECT_GT(f, last);
    last = f;
  }
}

// The steady clock moved on by a test's jumps, for the rows' waits.
std::atomic<int64_t> gJumpedUs{0};
Clock::time_point Jumped() { return Clock::now() + std::chrono::microseconds(gJumpedUs.load()); }

// Frames 1 ... `frames`, all but the first told as replaced, given as fast as the writer
// makes room for them, however slowly a loaded machine lets it run.
void HoldTheFirst(FrameRecorder& recorder, uint64_t frames,
                  const std::function<FrameTimes(uint64_t)>& times) {
  constexpr size_t kBatch = 1000;
  const auto give = Clock::now() + 60s;
  for (uint64_t f = 1; f <= frames; ++f) {
    if (f % kBatch == 1) {
      while (recorder.Room() < kBatch) {
        ASSERT_LT(Clock::now(), give) << "the writer took no frames";
        std::this_thread::sleep_for(1ms);
      }
    }
    recorder.Rendered(times(f));
    if (f > 1) recorder.FrameEnded({f, {}, kit::FrameFate::Replaced, {}});
  }
}

struct HoldCase {
  const char* name;
  std::chrono::seconds held;  // how long the first frame's fate is held back
  uint64_t frames;            // frames rendered meanwhile
  bool writtenPending;        // its row had to go out before its fate came
};

void PrintTo(const HoldCase& c, std::ostream* out) { *out << c.name; }

class HeldFate : public Recording, public ::testing::WithParamInterface<HoldCase> {};

// A row waits for its fate by time, however many frames come meanwhile: a picture held
// for 30 s leaves a log that is whole and agrees with the display; one held past the wait,
// or behind more rows than may wait, is written as pending and its late fate counted.
TEST_P(HeldFate, WaitsByTimeInBoundedMemory) {
  gJumpedUs = 0;
  const HoldCase& c = GetParam();
  FrameRecorder recorder(&fLog, Jumped);
  recorder.Start(fOrigin);
  HoldTheFirst(recorder, c.frames, [this](uint64_t f) { return Times(f); });
  // The writer's rounds see the time pass.
  std::this_thread::sleep_for(100ms);
  gJumpedUs = std::chrono::duration_cast<std::chrono::microseconds>(c.held).count();
  // Row 1 goes out once the writer knows it waited long enough; otherwise it stays.
  for (auto give = Clock::now() + 20s; c.writtenPending && Rows().size() < 2;) {
    ASSERT_LT(Clock::now(), give) << "row 1 was never written";
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);
  const Clock::time_point end = Times(1).end;
  recorder.FrameEnded({1, end, kit::FrameFate::Shown, end + 1ms});
  const std::string said = recorder.Finish(c.frames);
  const std::vector<std::string> rows = Rows();
  ASSERT_GE(rows.size(), 2u);
  if (c.writtenPending) {
    EXPECT_NE(said.find(", 1 written before the display told their frame's end"),
              std::string::npos)
        << said;
    EXPECT_NE(rows[1].find(",pending,"), std::string::npos) << rows[1];
  } else {
    EXPECT_EQ(said, "");
    ASSERT_EQ(rows.size(), c.frames + 1);
    EXPECT_NE(rows[1].find(",shown,"), std::string::npos) << rows[1];
  }
}

INSTANTIATE_TEST_SUITE_P(
    , HeldFate,
    ::testing::Values(HoldCase{"ThirtySecondsBehindManyFrames", 30s, 20000, false},
                      HoldCase{"PastTheWait", FrameRecorder::kFateWait + 1s, 6000, true},
                      HoldCase{"BehindMoreRowsThanMayWait", 0s,
                               FrameRecorder::kMostWaiting + 4000, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A pipe's reader that takes a little every 50 ms, far slower than the rows come.
class SlowReader {
 public:
  explicit SlowReader(const fs::path& path) {
    mkfifo(path.c_str(), 0600);
    fFd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    fcntl(fFd, F_SETPIPE_SZ, 4096);
    fThread = std::thread([this] {
      char buffer[400];
      while (!fStop) {
        const ssize_t n = read(fFd, buffer, sizeof buffer);
        if (n > 0) fText.append(buffer, static_cast<size_t>(n));
        std::this_thread::sleep_for(50ms);
      }
      // What the pipe still holds was taken by it.
      for (ssize_t n; (n = read(fFd, buffer, sizeof buffer)) > 0;) {
        fText.append(buffer, static_cast<size_t>(n));
      }
    });
  }
  ~SlowReader() { Stop(); }
  // The text read, once the writer has closed the pipe.
  const std::string& Stop() {
    fStop = true;
    if (fThread.joinable()) fThread.join();
    if (fFd >= 0) close(std::exchange(fFd, -1));
    return fText;
  }

 private:
  int fFd = -1;
  std::atomic<bool> fStop{false};
  std::string fText;
  std::thread fThread;
};

// A slow reader is a reader: it gets whole rows in order all through, the end waits for
// it no more than its second, and the line counts the rows it took and those it did not.
TEST(SlowReaderOfTheLog, GetsWholeRowsAndTheEndKeepsItsSecond) {
  std::string pattern = (fs::temp_directory_path() / "lumvex-framelog-XXXXXX").string();
  const fs::path folder = mkdtemp(pattern.data());
  SlowReader reader(folder / "pipe");
  Output log;
  log.KeepFailures();
  log.SetPatience(1000ms);
  ASSERT_TRUE(log.Open((folder / "pipe").string())) << log.Failure();
  constexpr uint64_t kFrames = 3000;
  const Clock::time_point origin = Clock::now();
  {
    FrameRecorder recorder(&log);
    recorder.Start(origin);
    // 2 s of frames at 1500 fps, some 70 kB/s against the reader's 8.
    for (uint64_t f = 1; f <= kFrames; ++f) {
      const Clock::time_point start = origin + std::chrono::microseconds(667 * (f - 1));
      recorder.Rendered({f, start, start + 300us, start + 300us, start + 667us});
      recorder.FrameEnded({f, {}, kit::FrameFate::Replaced, {}});
      if (f % 100 == 0) std::this_thread::sleep_for(67ms);
    }
    const Clock::time_point end = Clock::now();
    const std::string said = recorder.Finish(kFrames);
    EXPECT_LT(Clock::now() - end, 1500ms);
    const std::string text = reader.Stop();
    ASSERT_TRUE(text.ends_with('\n')) << text.size();
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line + "\n", framelog::kHeader);
    uint64_t rows = 0;
    while (std::getline(lines, line)) {
      ++rows;
      ASSERT_TRUE(line.starts_with(std::to_string(rows) + ",")) << line;
      ASSERT_TRUE(line.ends_with(",replaced,,")) << line;
    }
    // Taken all through the run, not only at its start.
    EXPECT_GT(rows, 100u);
    EXPECT_LT(rows, kFrames);
    EXPECT_EQ(said, "could not keep up: " + std::to_string(rows) + " of " +
                        std::to_string(kFrames) + " rows written, " +
                        std::to_string(kFrames - rows) + " lost");
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace lumvex
