// lumvex's options on a private Xvfb server: a run of a set length, the rate report, the
// window's size at the start, and full screen under a window manager.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "load.h"
#include "quota_group.h"
#include "session.h"

namespace lumvex::test {
namespace {

using namespace std::chrono_literals;

// How late a run of a set length may end, counted from its window's showing (its clock
// starts just before), on a machine that gives it the cores it asks for: the bound
// stretches with the load measured during the run.
#ifdef LUMVEX_SANITIZED
constexpr double kLateBy = 2.0;
#else
constexpr double kLateBy = 1.0;
#endif

// The screen of XServer.
constexpr Geometry kScreen{0, 0, 1280, 800};

class Options : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fServer.Name().empty()) << "Xvfb did not start";
    ASSERT_TRUE(fClient.Connected());
  }

  // lumvex with `args`, until its window is up.
  void Start(const std::vector<std::string>& args) {
    fStart = Clock::now();
    fSession.emplace(fServer.Name(), fClient, args);
    ASSERT_TRUE(fSession->WaitForWindow(10s))
        << "no window; standard error: " << fSession->Program().Err();
    fShown = Clock::now();
  }

  // The rate of the newest title until the program has ended, the time it was first seen,
  // and the program's status.
  std::optional<int> WaitWatchingTheTitle(Clock::duration timeout, double* titleRate,
                                          Clock::time_point* titleSeen) {
    std::optional<int> status;
    std::string last;
    WaitFor(
        [&] {
          if (const std::string title = fClient.TitleOf(fSession->Window());
              IsRateTitle(title) && title != last) {
            *titleRate = std::atof(title.c_str());
            *titleSeen = Clock::now();
            last = title;
          }
          return (status = fSession->Program().Wait(0ms)).has_value();
        },
        timeout);
    return status;
  }

  XServer fServer;
  XClient fClient{fServer.Name()};
  Clock::time_point fStart, fShown;
  std::optional<Session> fSession;
};

// A line's rate against its own frames and seconds, which it gives to a hundredth.
void ExpectConsistent(const ReportLine& line, const std::string& out) {
  const double rate = line.frames / line.seconds;
  EXPECT_NEAR(line.rate, rate, rate * 0.006 / line.seconds + 0.1) << out;
}

struct Timed {
  double seconds;
  size_t intervals;
  std::optional<int> threads = std::nullopt;  // --threads
};

void PrintTo(const Timed& run, std::ostream* out) {
  *out << run.seconds << "s";
  if (run.threads) *out << "With" << *run.threads << "Threads";
}

class TimedRun : public Options, public ::testing::WithParamInterface<Timed> {};

// The window closes itself at the time asked for; the report's lines are those of the run,
// and its total agrees with the title.
TEST_P(TimedRun, EndsOnTimeWithStatusZeroAndReportsTheRate) {
  const Timed run = GetParam();
  std::vector<std::string> args = {"--duration", std::to_string(run.seconds), "--report"};
  if (run.threads) args.insert(args.end(), {"--threads", std::to_string(*run.threads)});
  ASSERT_NO_FATAL_FAILURE(Start(args));
  const LoadProbe load;
  double titleRate = 0;
  Clock::time_point titleSeen;
  // Only a program that never ends runs into this.
  const std::optional<int> status = WaitWatchingTheTitle(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(run.seconds)) + 60s,
      &titleRate, &titleSeen);
  const Clock::time_point end = Clock::now();
  const double stretch = load.Stretch();
  ASSERT_EQ(status, 0) << fSession->Program().Err();
  // Not before the time asked for, counted from before the program could start its clock;
  // and not late, counted from the window's showing, which follows the clock's start.
  EXPECT_GE(Seconds(end - fStart), run.seconds);
  EXPECT_LE(Seconds(end - fShown), run.seconds + kLateBy * stretch)
      << "the load stretched the bound " << stretch << " times";
  EXPECT_EQ(fSession->Program().Err(), "");

  const std::string out = fSession->Program().Out();
  const Report report = ParseReport(out);
  EXPECT_TRUE(report.others.empty()) << out;
  ASSERT_EQ(report.intervals.size(), run.intervals) << out;
  for (const ReportLine& line : report.intervals) {
    EXPECT_NEAR(line.seconds, 5.0, 0.1 * stretch) << out;
    ExpectConsistent(line, out);
  }
  ASSERT_TRUE(report.total) << out;
  const ReportTotal& total = *report.total;
  EXPECT_NEAR(total.counts.seconds, run.seconds, 0.1 * stretch) << out;
  ExpectConsistent(total.counts, out);
  EXPECT_EQ(total.width, 201);
  EXPECT_EQ(total.height, 101);
  EXPECT_EQ(total.display, "x11");
  EXPECT_EQ(total.threads, run.threads);
  // The title's average since the start, a moment before the end: where the newest title
  // came in the last second. A loaded machine can draw so few frames, and set so few
  // titles, that the newest is one of the first, whose rate is wild.
  if (end - titleSeen <= 1s) {
    EXPECT_NEAR(total.counts.rate, titleRate, 0.1 * titleRate + 5) << out;
  }
  int64_t inIntervals = 0;
  for (const ReportLine& line : report.intervals) inIntervals += line.frames;
  EXPECT_LE(inIntervals, total.counts.frames);
}

INSTANTIATE_TEST_SUITE_P(, TimedRun, ::testing::Values(Timed{2, 0}, Timed{6, 1}, Timed{2, 0, 4}),
                         ::testing::PrintToStringParamName());

struct Ending {
  const char* name;
  std::function<void(Session&, const std::string& display)> act;
  // A window destroyed by another program ends the run with status 1 and one line (this
  // one, after the program's name) saying so.
  int status = 0;
  std::string error = "";
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class ReportedEnd : public Options, public ::testing::WithParamInterface<Ending> {};

// However the window closes, the total line is written, alone, and the end is clean.
TEST_P(ReportedEnd, WritesTheTotalLine) {
  ASSERT_NO_FATAL_FAILURE(Start({"--report"}));
  ASSERT_TRUE(WaitFor([&] { return fSession->TitleShowsRate(); }, 10s));
  GetParam().act(*fSession, fServer.Name());
  EXPECT_EQ(fSession->Program().Wait(5s), GetParam().status);
  const std::string err = fSession->Program().Err();
  if (GetParam().error.empty()) {
    EXPECT_EQ(err, "");
  } else {
    EXPECT_EQ(std::ranges::count(err, '\n'), 1) << err;
    EXPECT_TRUE(err.ends_with(": " + GetParam().error + "\n")) << err;
  }
  const Report report = ParseReport(fSession->Program().Out());
  EXPECT_TRUE(report.total) << fSession->Program().Out();
  EXPECT_TRUE(report.others.empty()) << fSession->Program().Out();
}

INSTANTIATE_TEST_SUITE_P(
    , ReportedEnd,
    ::testing::Values(Ending{"OnSigint", [](Session& s, auto&) { s.Program().Signal(SIGINT); }},
                      Ending{"OnSigterm", [](Session& s, auto&) { s.Program().Signal(SIGTERM); }},
                      Ending{"OnACloseRequestFromTheDesktop",
                             [](Session& s, const std::string& display) {
                               XClient(display).SendClose(s.Window());
                             }},
                      Ending{"OnTheWindowDestroyedByAnotherProgram",
                             [](Session& s, const std::string& display) {
                               XClient(display).Destroy(s.Window());
                             },
                             1, "the window was destroyed by another program"}),
    [](const auto& info) { return std::string(info.param.name); });

// Standard output that takes no report: the window runs its course all the same, and the
// end says so in one line, with status 1.
struct Output {
  const char* name;
  const char* redirect;
  const char* why;
};

void PrintTo(const Output& output, std::ostream* out) { *out << output.name; }

class UnwritableReport : public Options, public ::testing::WithParamInterface<Output> {};

TEST_P(UnwritableReport, CostsTheReportNotTheWindow) {
  const Clock::time_point start = Clock::now();
  // The shell prints the program's status, since in a pipe its own is that of the reader.
  Child program({"sh", "-c",
                 std::string("{ { \"$0\" --report --duration 1; echo $? >&3; } ") +
                     GetParam().redirect + "; } 3>&1",
                 LUMVEX},
                {"DISPLAY=" + fServer.Name(), "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"});
  ASSERT_EQ(program.Wait(10s), 0);
  EXPECT_GE(Seconds(Clock::now() - start), 1.0);
  EXPECT_EQ(program.Out(), "1\n");
  const std::string err = program.Err();
  EXPECT_EQ(std::ranges::count(err, '\n'), 1) << err;
  EXPECT_NE(err.find("cannot write the report"), std::string::npos) << err;
  EXPECT_NE(err.find(GetParam().why), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(, UnwritableReport,
                         ::testing::Values(Output{"Full", "> /dev/full", "No space left on device"},
                                           Output{"Closed", ">&-", "Bad file descriptor"},
                                           Output{"PipeWithoutAReader", "| true", "Broken pipe"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sized before it is shown, as a user's resize would: the window opens at that size, at
// its place, and shows the frame scaled to it.
TEST_F(Options, SizeOpensTheWindowAtThatSizeShowingTheFrameScaled) {
  ASSERT_NO_FATAL_FAILURE(Start({"--size", "640x360"}));
  const Geometry want{100, 100, 640, 360};
  EXPECT_EQ(fClient.GeometryOf(fSession->Window()), want);
  Frames frames;
  EXPECT_TRUE(fSession->WaitForFrameAt(want, frames, std::nullopt, kFrameSeenWithin))
      << "no frame of the fly-through at 640 x 360";
}

// X11 makes a window full screen only through a window manager.
TEST_F(Options, FullScreenCoversTheScreenUnderAWindowManager) {
  Child manager({"openbox"}, {"DISPLAY=" + fServer.Name()});
  ASSERT_TRUE(WaitFor([&] { return fClient.HasWindowManager(); }, 10s)) << "no openbox";
  ASSERT_NO_FATAL_FAILURE(Start({"--fullscreen", "--report"}));
  EXPECT_TRUE(WaitFor([&] { return fClient.GeometryOf(fSession->Window()) == kScreen; }, 2s))
      << "window at " << fClient.GeometryOf(fSession->Window()).width << " x "
      << fClient.GeometryOf(fSession->Window()).height;
  Frames frames;
  EXPECT_TRUE(fSession->WaitForFrameAt(kScreen, frames, std::nullopt, kFrameSeenWithin))
      << "no frame of the fly-through at the screen's size";
  fSession->Program().Signal(SIGTERM);
  ASSERT_EQ(fSession->Program().Wait(10s), 0);
  const Report report = ParseReport(fSession->Program().Out());
  ASSERT_TRUE(report.total) << fSession->Program().Out();
  EXPECT_EQ(report.total->width, kScreen.width);
  EXPECT_EQ(report.total->height, kScreen.height);
}

// --threads 0 in a cgroup whose quota is one CPU's time: one thread, whatever the cores.
TEST_F(Options, ThreadsZeroCountsTheCpuQuota) {
  QuotaGroup group(100000, 100000);
  if (!group.Missing().empty()) GTEST_SKIP() << group.Missing();
  ASSERT_TRUE(group.Enter());
  fSession.emplace(fServer.Name(), fClient,
                   std::vector<std::string>{"--threads", "0", "--duration", "1", "--report"});
  ASSERT_TRUE(group.Leave());
  ASSERT_EQ(fSession->Program().Wait(std::chrono::seconds(20)), std::optional<int>(0))
      << fSession->Program().Err();
  const std::string out = fSession->Program().Out();
  const Report report = ParseReport(out);
  ASSERT_TRUE(report.total) << out;
  EXPECT_EQ(report.total->threads, std::optional<int>(1)) << out;
  EXPECT_NE(out.find(", 1 thread\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace lumvex::test
