// lumvex's present modes on a private Xvfb: the frames and pictures the report counts agree
// with the mode, the picture is exactly the frame in every mode, and a render thread that
// waits for the display never keeps the program from ending.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/framelogformat.h"
#include "counts.h"
#include "load.h"
#include "session.h"

namespace lumvex::test {
namespace {

using namespace std::chrono_literals;

// Generous: on two busy cores, under a sanitizer, the program starts and draws slowly.
constexpr auto kWindowWithin = 20s;
constexpr auto kFrameWithin = 30s;
// Told to end, the program takes well under a second; this bound only catches a program
// that does not end at all.
constexpr auto kEndsWithin = 5s;
// Xvfb reports no refresh rate: the display's own default.
constexpr double kRefresh = 60;
// Frames on their way at most: one in the window's store, one the display has taken.
constexpr int64_t kQueueDepth = 2;

struct Mode {
  const char* name;
  // Whether every frame is shown, and whether no more than one a refresh.
  bool everyFrame, paced;
  int threads = 1;  // --threads
  // The fewest frames a second the mode keeps up, where it says, on a machine that gives
  // the program the cores it asks for (fewer as the load measured during the run grows).
  double leastRate = 0;
};

std::string Label(const Mode& mode) {
  return std::string(mode.name) +
         (mode.threads == 1 ? "" : "With" + std::to_string(mode.threads) + "Threads");
}

void PrintTo(const Mode& mode, std::ostream* out) { *out << Label(mode); }

// The program's arguments for the mode, after `args`.
std::vector<std::string> WithMode(std::vector<std::string> args, const Mode& mode) {
  args.insert(args.end(), {"--present-mode", mode.name});
  if (mode.threads != 1) args.insert(args.end(), {"--threads", std::to_string(mode.threads)});
  return args;
}

const Mode kMailbox{"mailbox", false, true};
const Mode kFifo{"fifo", true, true};
const Mode kImmediate{"immediate", true, false};
// Workers that wait between the display's refreshes sleep, and the frames keep its pace:
// loosely, since the cores may be busy. A sanitizer's tracing is too slow to count on.
#ifdef LUMVEX_SANITIZED
const Mode kFifoWithEightThreads{"fifo", true, true, 8};
#else
const Mode kFifoWithEightThreads{"fifo", true, true, 8, 40};
#endif

// Pictures a second at most in `mode`: one a refresh where it paces, with a margin.
std::optional<double> ShownPerSecond(const Mode& mode) {
  return mode.paced ? std::optional<double>(1.05 * kRefresh + 1) : std::nullopt;
}

// Pictures shown in each whole second of the run, from the window's creation: the frame
// log's shown_ms column, found by its name.
std::map<int64_t, int> ShownEachSecond(const std::filesystem::path& log) {
  const auto fields = [](const std::string& line) {
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, ',');) f.push_back(field);
    return f;
  };
  std::map<int64_t, int> seconds;
  std::ifstream in(log);
  std::string line;
  if (!std::getline(in, line)) return seconds;
  const std::vector<std::string> header = fields(line);
  const auto at = std::ranges::find(header, framelog::kColumns[framelog::kShownTime].name);
  const auto column = static_cast<size_t>(at - header.begin());
  while (std::getline(in, line)) {
    const std::vector<std::string> row = fields(line);
    if (column >= row.size() || row[column].empty()) continue;
    ++seconds[static_cast<int64_t>(std::floor(std::stod(row[column]) / 1000))];
  }
  return seconds;
}

// No second of the log shows more than `most` pictures.
::testing::AssertionResult AtMostEachSecond(const std::filesystem::path& log, double most) {
  const std::map<int64_t, int> seconds = ShownEachSecond(log);
  if (seconds.empty()) return ::testing::AssertionFailure() << "no picture in the log";
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  for (const auto& [second, shown] : seconds) {
    if (shown > most) {
      result = ::testing::AssertionFailure() << result.message() << shown << " pictures in second "
                                             << second << ", above the " << most << " allowed; ";
    }
  }
  return result;
}

class PresentModes : public ::testing::TestWithParam<Mode> {};

// The window shows a frame of the fly-through exactly, scaled by the kit's rule; after a
// few seconds of frames the report's shown line says how many became pictures: in fifo
// and immediate mode all but the last one or two still on their way at the end, in fifo
// and mailbox mode no more than one a refresh. Every other frame was discarded (mailbox:
// replaced by a newer one) or is still on its way.
TEST_P(PresentModes, ShowPicturesAsTheModeSays) {
  XServer server;
  ASSERT_FALSE(server.Name().empty()) << "Xvfb did not start";
  XClient client(server.Name());
  ASSERT_TRUE(client.Connected());
  Session session(server.Name(), client, WithMode({"--report"}, GetParam()));
  ASSERT_TRUE(session.WaitForWindow(kWindowWithin)) << session.Program().Err();
  const Clock::time_point start = Clock::now();
  const LoadProbe load;
  Frames frames;
  EXPECT_TRUE(session.WaitForFrameAt(Geometry{100, 100, 201, 101}, frames, std::nullopt,
                                     kFrameSeenWithin))
      << "no frame of the fly-through in the window";
  std::this_thread::sleep_until(start + 3s);
  client.SendClose(session.Window());
  ASSERT_EQ(session.Program().Wait(kEndsWithin), std::optional<int>(0))
      << session.Program().Err();
  const double stretch = load.Stretch();
  const std::string out = session.Program().Out();
  const Report report = ParseReport(out);
  ASSERT_TRUE(report.total) << out;
  ASSERT_TRUE(report.shown) << out;
  EXPECT_TRUE(report.others.empty()) << out;
  const ReportShown& shown = *report.shown;
  EXPECT_EQ(shown.clock, "put completion");
  EXPECT_TRUE(CountsAddUp(report, {.onTheirWay = kQueueDepth,
                                   .mostDiscarded = DiscardedAtMost(GetParam().everyFrame, 0),
                                   .mostShownPerSecond = ShownPerSecond(GetParam())}))
      << out;
  EXPECT_EQ(shown.counts.seconds, report.total->counts.seconds);
  EXPECT_TRUE(shown.medianMs && shown.percentile99Ms) << out;
  EXPECT_GT(shown.counts.frames, 0) << out;
  EXPECT_GE(report.total->counts.rate, GetParam().leastRate / stretch)
      << out << "the load stretched the run " << stretch << " times";
}

INSTANTIATE_TEST_SUITE_P(, PresentModes,
                         ::testing::Values(kMailbox, kFifo, kImmediate, kFifoWithEightThreads),
                         [](const auto& info) { return Label(info.param); });

// How the program is told to end, and how it ends then.
struct Ending {
  const char* name;
  void (*act)(Session& session, XServer& server, std::unique_ptr<XClient>& client);
  int status;
};

struct EndCase {
  Mode mode;
  Ending ending;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << Label(c.mode) << c.ending.name; }

const Ending kEndings[] = {
    {"OnACloseRequestFromTheDesktop",
     [](Session& s, XServer&, std::unique_ptr<XClient>& client) { client->SendClose(s.Window()); },
     0},
    {"OnSigterm", [](Session& s, XServer&, auto&) { s.Program().Signal(SIGTERM); }, 0},
    {"OnSigint", [](Session& s, XServer&, auto&) { s.Program().Signal(SIGINT); }, 0},
    {"WhenTheDisplayIsLost",
     [](Session&, XServer& server, std::unique_ptr<XClient>& client) {
       client.reset();  // the test's own connection would die with the server too
       server.Kill();
     },
     1},
    // The display thread waits for the server's answer for as long as it is stopped, and the
    // render thread for the display.
    {"OnSigtermWhenTheServerHasStopped",
     [](Session& s, XServer& server, auto&) {
       server.Freeze();
       std::this_thread::sleep_for(200ms);
       s.Program().Signal(SIGTERM);
     },
     0},
};

std::vector<EndCase> EndCases() {
  std::vector<EndCase> cases;
  for (const Mode& mode : {kFifo, kImmediate, kFifoWithEightThreads}) {
    for (const Ending& ending : kEndings) cases.push_back({mode, ending});
  }
  return cases;
}

class WaitingRenderThread : public ::testing::TestWithParam<EndCase> {};

// A large window, so that in immediate mode too the render thread mostly waits for the
// display.
TEST_P(WaitingRenderThread, NeverKeepsTheProgramFromEnding) {
  XServer server("2000x1200x24");
  ASSERT_FALSE(server.Name().empty()) << "Xvfb did not start";
  auto client = std::make_unique<XClient>(server.Name());
  ASSERT_TRUE(client->Connected());
  Session session(server.Name(), *client, WithMode({"--size", "1920x1080"}, GetParam().mode));
  ASSERT_TRUE(session.WaitForWindow(kWindowWithin)) << session.Program().Err();
  ASSERT_TRUE(WaitFor([&] { return session.TitleShowsRate(); }, 10s));
  const Clock::time_point told = Clock::now();
  GetParam().ending.act(session, server, client);
  const std::optional<int> status = session.Program().Wait(kEndsWithin);
  const double took = Seconds(Clock::now() - told);
  server.Thaw();
  EXPECT_EQ(status, std::optional<int>(GetParam().ending.status))
      << "ended with that status (nothing: still running) after " << took << " s; "
      << session.Program().Err();
}

INSTANTIATE_TEST_SUITE_P(, WaitingRenderThread, ::testing::ValuesIn(EndCases()),
                         [](const auto& info) {
                           return Label(info.param.mode) + info.param.ending.name;
                         });

// A server of the test's own, bare or with openbox managing its windows.
struct Desktop {
  const char* name;
  bool manager;
};

const Desktop kBare{"OnABareServer", false};
const Desktop kOpenbox{"UnderOpenbox", true};

// lumvex with a report in `mode` on such a desktop.
class OnDesktop {
 public:
  OnDesktop(const Desktop& desktop, std::vector<std::string> args) {
    if (fServer.Name().empty() || !fClient.Connected()) return;
    if (desktop.manager) {
      fManager.emplace(std::vector<std::string>{"openbox"},
                       std::vector<std::string>{"DISPLAY=" + fServer.Name()});
      if (!WaitFor([&] { return fClient.HasWindowManager(); }, 10s)) return;
    }
    args.insert(args.begin(), "--report");
    fSession.emplace(fServer.Name(), fClient, args);
  }

  // Empty when the window is up, showing its rate; else what went wrong.
  std::string Started() {
    if (fServer.Name().empty()) return "Xvfb did not start";
    if (!fSession) return "openbox did not start";
    if (!fSession->WaitForWindow(kWindowWithin)) return "no window: " + fSession->Program().Err();
    if (!WaitFor([&] { return fSession->TitleShowsRate(); }, kFrameWithin)) return "no rate";
    return "";
  }

  // xdotool with `args` on the server; whether it succeeded.
  bool Xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    Child tool(args, {"DISPLAY=" + fServer.Name()});
    return tool.Wait(10s) == std::optional<int>(0);
  }

  // Whether the window at `width` x `height` shows a picture that changes twice within
  // `within` of taking that size (`settle` at most): the frames keep coming. (Once can be
  // the picture that the resize itself brings, drawn again at the new size.)
  bool PicturesKeepComing(int width, int height, Clock::duration settle, Clock::duration within) {
    const unsigned long w = fSession->Window();
    if (!WaitFor([&] {
          const Geometry g = fClient.GeometryOf(w);
          return g.width == width && g.height == height;
        }, settle)) {
      return false;
    }
    std::optional<Picture> last;
    int changes = 0;
    return WaitFor([&] {
      Picture p = fClient.Capture(w);
      if (p.width != width || p.height != height) return false;
      if (last && p.pixels != last->pixels) ++changes;
      last = std::move(p);
      return changes >= 2;
    }, within);
  }

  // Closes the window and reads the report.
  Report Close() {
    fClient.SendClose(fSession->Window());
    if (fSession->Program().Wait(kEndsWithin) != std::optional<int>(0)) return {};
    return ParseReport(fSession->Program().Out());
  }

  XServer fServer;
  XClient fClient{fServer.Name()};
  std::optional<Child> fManager;
  std::optional<Session> fSession;
};

struct ResizeCase {
  Mode mode;
  Desktop desktop;
};

void PrintTo(const ResizeCase& c, std::ostream* out) { *out << c.mode.name << c.desktop.name; }

class Resizes : public ::testing::TestWithParam<ResizeCase> {};

// A resize makes the frame that waits for the display stale, and the render thread draws
// the next one at the new size: after each of ten resizes new pictures come at once, and
// at the end every frame is shown, discarded (at most one for each resize) or on its way.
TEST_P(Resizes, KeepThePicturesComingAndCountEveryFrame) {
  constexpr int kResizes = 10;
  OnDesktop desktop(GetParam().desktop, {"--present-mode", GetParam().mode.name});
  ASSERT_EQ(desktop.Started(), "");
  const LoadProbe load;
  for (int i = 0; i < kResizes; ++i) {
    const int width = 240 + 37 * i, height = 120 + 23 * (i % 4);
    desktop.fClient.Resize(desktop.fSession->Window(), width, height);
    // At once: within half a second on a machine that gives the program its cores.
    EXPECT_TRUE(desktop.PicturesKeepComing(width, height, 5s, load.Allow(500ms)))
        << "no new picture at " << width << " x " << height << " after resize " << i + 1;
  }
  const Report report = desktop.Close();
  ASSERT_TRUE(report.total && report.shown) << desktop.fSession->Program().Out();
  const std::string out = desktop.fSession->Program().Out();
  EXPECT_TRUE(
      CountsAddUp(report, {.onTheirWay = kQueueDepth,
                           .mostDiscarded = DiscardedAtMost(GetParam().mode.everyFrame, kResizes)}))
      << out;
}

// Each of the modes on a bare server and under openbox.
std::vector<ResizeCase> ResizeCases(std::initializer_list<Mode> modes) {
  std::vector<ResizeCase> cases;
  for (const Mode& mode : modes) {
    for (const Desktop& desktop : {kBare, kOpenbox}) cases.push_back({mode, desktop});
  }
  return cases;
}

std::string ResizeCaseName(const ::testing::TestParamInfo<ResizeCase>& info) {
  return std::string(info.param.mode.name) + info.param.desktop.name;
}

INSTANTIATE_TEST_SUITE_P(, Resizes, ::testing::ValuesIn(ResizeCases({kFifo, kImmediate})),
                         ResizeCaseName);

class ResizeStorm : public ::testing::TestWithParam<ResizeCase> {};

// xdotool resizes the window back to back for 3 s. Each resize makes the waiting frame
// stale and has the window drawn again, at the next refresh in the modes paced by it: no
// second shows more than one picture a refresh. The bound allows a few more, for pictures
// that a loaded machine puts late, into the next second; load only lowers the count.
TEST_P(ResizeStorm, ShowsAtMostOnePictureARefresh) {
  constexpr auto kStorm = 3s;
  const std::filesystem::path log = TestFolder() / "storm.csv";
  OnDesktop desktop(GetParam().desktop,
                    {"--present-mode", GetParam().mode.name, "--log", log.string()});
  ASSERT_EQ(desktop.Started(), "");
  const std::string window = std::to_string(desktop.fSession->Window());
  int resizes = 0, width = 0, height = 0;
  for (const Clock::time_point end = Clock::now() + kStorm; Clock::now() < end; ++resizes) {
    width = 240 + resizes * 37 % 400;
    height = 120 + resizes * 23 % 200;
    ASSERT_TRUE(desktop.Xdotool({"windowsize", window, std::to_string(width),
                                 std::to_string(height)}));
  }
  const Report report = desktop.Close();
  const std::string out = desktop.fSession->Program().Out();
  ASSERT_TRUE(report.total && report.shown) << out;
  // The storm happened: the window ends at its last size.
  EXPECT_EQ(report.total->width, width) << out;
  EXPECT_EQ(report.total->height, height) << out;
  EXPECT_TRUE(AtMostEachSecond(log, *ShownPerSecond(GetParam().mode)))
      << resizes << " resizes; " << out;
}

INSTANTIATE_TEST_SUITE_P(, ResizeStorm, ::testing::ValuesIn(ResizeCases({kFifo, kMailbox})),
                         ResizeCaseName);

class FullScreen : public ::testing::TestWithParam<Mode> {};

// Made full screen by the window manager at the start, the window animates in every mode.
TEST_P(FullScreen, AnimatesUnderAWindowManager) {
  // Long enough for the frames counted however loaded the machine.
  const std::string duration = StretchedDuration(3, MeasureStretch());
  OnDesktop desktop(kOpenbox,
                    {"--fullscreen", "--duration", duration, "--present-mode", GetParam().name});
  ASSERT_EQ(desktop.Started(), "");
  ASSERT_EQ(desktop.fSession->Program().Wait(kFrameWithin + 30s), std::optional<int>(0));
  const std::string out = desktop.fSession->Program().Out();
  const Report report = ParseReport(out);
  ASSERT_TRUE(report.total && report.shown) << out;
  EXPECT_GT(report.total->counts.frames, 30) << out;
  EXPECT_GT(report.shown->counts.frames, 30) << out;
  EXPECT_TRUE(CountsAddUp(report, {.onTheirWay = kQueueDepth})) << out;
}

INSTANTIATE_TEST_SUITE_P(, FullScreen, ::testing::Values(kMailbox, kFifo, kImmediate),
                         [](const auto& info) { return std::string(info.param.name); });

class Minimised : public ::testing::TestWithParam<Mode> {};

// A minimised window is unmapped, and nothing put into it is seen: for the 3 s of a 7 s
// run that it spends minimised, about 3 s of pictures are not shown. Fifo keeps its pace,
// its frames hidden; and the window shows new pictures again once it is back, at most one
// a refresh in each second. The shown line says how long it was hidden.
TEST_P(Minimised, ShowsNothingWhileMinimised) {
  constexpr double kRun = 7, kHidden = 3;
  const std::filesystem::path log = TestFolder() / "minimised.csv";
  OnDesktop desktop(kOpenbox,
                    {"--duration", "7", "--present-mode", GetParam().name, "--log", log.string()});
  ASSERT_EQ(desktop.Started(), "");
  const LoadProbe load;
  const std::string window = std::to_string(desktop.fSession->Window());
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(desktop.Xdotool({"windowminimize", window}));
  EXPECT_TRUE(WaitFor([&] { return !desktop.fClient.Viewable(desktop.fSession->Window()); }, 2s))
      << "the window was not minimised";
  std::this_thread::sleep_for(std::chrono::duration<double>(kHidden));
  ASSERT_TRUE(desktop.Xdotool({"windowactivate", window}));
  EXPECT_TRUE(WaitFor([&] { return desktop.fClient.Viewable(desktop.fSession->Window()); }, 2s))
      << "the window did not come back";
  EXPECT_TRUE(desktop.PicturesKeepComing(201, 101, 2s, 2s)) << "no new pictures once back";
  ASSERT_EQ(desktop.fSession->Program().Wait(kFrameWithin), std::optional<int>(0));
  const double stretch = load.Stretch();
  const std::string out = desktop.fSession->Program().Out();
  const Report report = ParseReport(out);
  ASSERT_TRUE(report.total && report.shown) << out;
  // Loose: the run's first moments show fewer, and a loaded machine fewer still (as many
  // fewer as the load measured during the run stretches it).
  EXPECT_LE(report.shown->counts.frames, (kRun - kHidden + 1) * kRefresh) << out;
  EXPECT_GE(static_cast<double>(report.shown->counts.frames), kRefresh / stretch)
      << out << "the load stretched the run " << stretch << " times";
  EXPECT_TRUE(CountsAddUp(report, {.onTheirWay = kQueueDepth})) << out;
  // Minimised and back, as when resized, the window gets no more than a picture a refresh.
  EXPECT_TRUE(AtMostEachSecond(log, *ShownPerSecond(GetParam())));
  // The time minimised, in every mode, from the X server's word: loose, for a loaded
  // machine's late looks at the window.
  EXPECT_GE(report.shown->hiddenSeconds, kHidden - 1) << out;
  EXPECT_LE(report.shown->hiddenSeconds, kRun - 1) << out;
  if (GetParam().everyFrame) {
    // A part of the frames as large as that of the time hidden: a slow build's tracer may
    // not keep up with the refresh. On a loaded machine the rate changes through the run,
    // and the part hidden with it: smaller as the load stretches the run.
    EXPECT_GE(static_cast<double>(report.shown->discarded),
              static_cast<double>(report.total->counts.frames) * (kHidden - 1) / kRun / stretch)
        << out << "hidden frames; the load stretched the run " << stretch << " times";
  }
}

INSTANTIATE_TEST_SUITE_P(, Minimised, ::testing::Values(kMailbox, kFifo),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumvex::test
