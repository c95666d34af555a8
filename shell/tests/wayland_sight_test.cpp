// lumvex on Wayland while the compositor shows its window less than always: sway moving it
// off the output or resizing it back to back, and weston stopped and continued. The frame
// log says what became of each frame, and when.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/framelogformat.h"
#include "load.h"
#include "session.h"
#include "sway.h"
#include "weston.h"

namespace lumvex::test {
namespace {

using namespace std::chrono_literals;

// A frame of the log, as far as these tests ask.
struct LoggedFrame {
  double startMs;
  std::string outcome;
  std::optional<double> shownMs, latencyMs;
};

// The log's frames, its columns found by their names.
std::vector<LoggedFrame> ReadFrames(const std::string& path) {
  std::ifstream in(path);
  std::vector<LoggedFrame> frames;
  std::string line;
  if (!std::getline(in, line)) return frames;
  std::map<std::string, size_t> at;
  std::istringstream header(line);
  for (std::string name; std::getline(header, name, ',');) at.emplace(name, at.size());
  const auto field = [&](const std::vector<std::string>& f, std::string_view name) {
    const size_t i = at.at(std::string(name));
    return i < f.size() ? f[i] : std::string();
  };
  const auto number = [](const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<double>(std::stod(text));
  };
  using framelog::kColumns;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string value; std::getline(fields, value, ',');) f.push_back(value);
    frames.push_back({std::stod(field(f, kColumns[framelog::kStart].name)),
                      field(f, kColumns[framelog::kOutcome].name),
                      number(field(f, kColumns[framelog::kShownTime].name)),
                      number(field(f, kColumns[framelog::kLatency].name))});
  }
  return frames;
}

// fifo's frames are shown, or end stale after a resize, hidden or pending: never replaced.
::testing::AssertionResult FifoOutcomes(const std::vector<LoggedFrame>& frames) {
  const std::set<std::string> allowed{"shown", "stale", "hidden", "pending"};
  for (const LoggedFrame& f : frames) {
    if (!allowed.contains(f.outcome)) {
      return ::testing::AssertionFailure() << "a frame started at " << f.startMs << " ms ended "
                                           << f.outcome;
    }
  }
  return ::testing::AssertionSuccess();
}

// The largest latency of a shown frame, in ms.
double LongestLatency(const std::vector<LoggedFrame>& frames) {
  double longest = 0;
  for (const LoggedFrame& f : frames) longest = std::max(longest, f.latencyMs.value_or(0));
  return longest;
}

// A run under sway with the log in sway's user's folder; `act` moves the window about once
// sway has it, floating.
struct SwayRun {
  Report report;
  std::vector<LoggedFrame> frames;
  double stretch = 1;
};

std::optional<SwayRun> RunUnderSway(Sway& sway, const std::string& mode, double seconds,
                                    const std::function<void()>& act) {
  const std::string socket = sway.Socket();
  EXPECT_FALSE(socket.empty()) << sway.Log();
  if (socket.empty()) return std::nullopt;
  const std::string log = sway.Folder() + "/run.csv";
  const auto program = sway.Start(socket, {"--present-mode", mode, "--duration",
                                           StretchedDuration(seconds, MeasureStretch()), "--report",
                                           "--log", log});
  const LoadProbe load;
  EXPECT_TRUE(WaitFor([&] { return sway.Tell("floating enable, move position 10 10"); }, 10s))
      << sway.Log();
  act();
  const std::optional<int> status = program->Wait(60s);
  EXPECT_EQ(status, std::optional<int>(0)) << program->Err();
  if (status != 0) return std::nullopt;
  return SwayRun{ParseReport(program->Out()), ReadFrames(log), load.Stretch()};
}

// Moved off the output for 2 s, the window keeps fifo's pace: its frames end hidden, none
// waits for a picture through it, and the shown line says how long it was hidden.
TEST(SwayWindow, OffTheOutputKeepsFifosPaceAndEndsItsFramesHidden) {
  Sway sway;
  if (const std::string missing = sway.Missing(); !missing.empty()) GTEST_SKIP() << missing;
  constexpr auto kAway = 2s;
  const auto run = RunUnderSway(sway, "fifo", 5, [&] {
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(sway.Tell("move position 3000 3000"));
    std::this_thread::sleep_for(kAway);
    EXPECT_TRUE(sway.Tell("move position 10 10"));
  });
  ASSERT_TRUE(run && run->report.shown) << "no run";
  const double hidden = run->report.shown->hiddenSeconds;
  EXPECT_GE(hidden, 1.5) << "the window was away for 2 s";
  EXPECT_LE(hidden, 2.5 * run->stretch);
  EXPECT_TRUE(FifoOutcomes(run->frames));
  std::vector<double> hiddenStarts;
  for (const LoggedFrame& f : run->frames) {
    if (f.outcome == "hidden") hiddenStarts.push_back(f.startMs);
  }
  ASSERT_FALSE(hiddenStarts.empty());
  // Frames went on through the time away, at sway's 60 a second on an idle machine: a
  // window that waited for frame callbacks made none.
  EXPECT_GE(hiddenStarts.back() - hiddenStarts.front(), 1000);
  EXPECT_GE(static_cast<double>(hiddenStarts.size()), 30 / run->stretch);
  // The frame waiting when the window went ended hidden, not shown 2 s late.
  EXPECT_LT(LongestLatency(run->frames), 1000 * run->stretch);
  EXPECT_TRUE(std::ranges::any_of(run->frames, [&](const LoggedFrame& f) {
    return f.outcome == "shown" && f.startMs > hiddenStarts.back();
  })) << "pictures came again once the window was back";
}

class SwayResizeStorm : public ::testing::TestWithParam<const char*> {};

// sway's output refreshes 60 times a second, and a resize's commit is answered at once:
// still, no second shows more than a picture a refresh (a second's edges may hold one
// more).
TEST_P(SwayResizeStorm, ShowsAtMostOnePictureARefresh) {
  Sway sway;
  if (const std::string missing = sway.Missing(); !missing.empty()) GTEST_SKIP() << missing;
  const auto run = RunUnderSway(sway, GetParam(), 4, [&] {
    const auto end = Clock::now() + 3s;
    for (bool wide = false; Clock::now() < end; wide = !wide) {
      // Moved back each time: resizes alone can leave the window off the output.
      sway.Tell(wide ? "resize set 640 360, move position 10 10"
                     : "resize set 400 300, move position 10 10");
    }
  });
  ASSERT_TRUE(run && run->report.shown) << "no run";
  std::map<int, int> perSecond;
  for (const LoggedFrame& f : run->frames) {
    if (f.shownMs) ++perSecond[static_cast<int>(*f.shownMs / 1000)];
  }
  for (const auto& [second, pictures] : perSecond) EXPECT_LE(pictures, 61) << "second " << second;
  // sway tells some pictures' feedback only after a newer one's: still no fifo frame ends
  // replaced.
  if (std::string_view(GetParam()) == "fifo") {
    EXPECT_TRUE(FifoOutcomes(run->frames));
  }
}

INSTANTIATE_TEST_SUITE_P(, SwayResizeStorm, ::testing::Values("fifo", "mailbox"),
                         [](const auto& info) { return std::string(info.param); });

// weston stopped for 2 s: the frames of the stop end hidden at the pace of its refresh,
// and once it answers again its presentation feedback times the pictures again.
TEST(StoppedWeston, HidesTheWindowAndTimesByFeedbackOnceItAnswers) {
  if (!Weston::Installed()) GTEST_SKIP() << Weston::kMissing;
  Weston weston("headless", "desktop-shell", "640x360");
  ASSERT_TRUE(weston.WaitUntilReady(10s)) << weston.Log();
  char folder[] = "/tmp/lumvex-stopped-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string log = std::string(folder) + "/run.csv";
  Child program({LUMVEX, "--present-mode", "immediate", "--duration",
                 StretchedDuration(5, MeasureStretch()), "--report", "--log", log},
                weston.ClientEnv());
  const LoadProbe load;
  std::this_thread::sleep_for(1500ms);
  weston.Freeze();
  std::this_thread::sleep_for(2s);
  weston.Thaw();
  const std::optional<int> status = program.Wait(60s);
  const std::vector<LoggedFrame> frames = ReadFrames(log);
  std::filesystem::remove_all(folder);
  ASSERT_EQ(status, std::optional<int>(0)) << program.Err();
  const Report report = ParseReport(program.Out());
  ASSERT_TRUE(report.shown) << program.Out();
  EXPECT_EQ(report.shown->clock, "presentation feedback") << program.Out();
  EXPECT_GE(report.shown->hiddenSeconds, 1) << program.Out();
  const auto hidden = std::ranges::count_if(frames, [](const LoggedFrame& f) { return f.outcome == "hidden"; });
  EXPECT_GE(static_cast<double>(hidden), 20 / load.Stretch()) << program.Out();
  double lastHidden = 0;
  for (const LoggedFrame& f : frames) {
    if (f.outcome == "hidden") lastHidden = std::max(lastHidden, f.startMs);
  }
  EXPECT_TRUE(std::ranges::any_of(frames, [&](const LoggedFrame& f) {
    return f.outcome == "shown" && f.startMs > lastHidden;
  })) << "pictures came again once weston answered";
}

}  // namespace
}  // namespace lumvex::test
