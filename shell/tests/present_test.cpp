// lumvex's present modes on a private Xvfb: the frames and pictures the report counts agree
// with the mode, the picture is exactly the frame in every mode, and a render thread that
// waits for the display never keeps the program from ending.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

struct Mode {
  const char* name;
  // Whether every frame is shown, and whether no more than one a refresh.
  bool everyFrame, paced;
  int threads = 1;  // --threads
  // The fewest frames a second the mode keeps up, where it says.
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

class PresentModes : public ::testing::TestWithParam<Mode> {};

// The window shows a frame of the fly-through exactly, scaled by the kit's rule; after a
// few seconds of frames the report's shown line says how many became pictures: in fifo
// and immediate mode all but the last one or two still on their way at the end, in fifo
// and mailbox mode no more than one a refresh.
TEST_P(PresentModes, ShowPicturesAsTheModeSays) {
  XServer server;
  ASSERT_FALSE(server.Name().empty()) << "Xvfb did not start";
  XClient client(server.Name());
  ASSERT_TRUE(client.Connected());
  Session session(server.Name(), client, WithMode({"--report"}, GetParam()));
  ASSERT_TRUE(session.WaitForWindow(kWindowWithin)) << session.Program().Err();
  const Clock::time_point start = Clock::now();
  Frames frames;
  EXPECT_TRUE(session.WaitForFrameAt(Geometry{100, 100, 201, 101}, frames, std::nullopt,
                                     kFrameWithin))
      << "no frame of the fly-through in the window";
  std::this_thread::sleep_until(start + 3s);
  client.SendClose(session.Window());
  ASSERT_EQ(session.Program().Wait(kEndsWithin), std::optional<int>(0))
      << session.Program().Err();
  const std::string out = session.Program().Out();
  const Report report = ParseReport(out);
  ASSERT_TRUE(report.total) << out;
  ASSERT_TRUE(report.shown) << out;
  EXPECT_TRUE(report.others.empty()) << out;
  const ReportShown& shown = *report.shown;
  EXPECT_EQ(shown.clock, "put completion");
  EXPECT_EQ(shown.discarded, 0);
  EXPECT_EQ(shown.counts.seconds, report.total->counts.seconds);
  EXPECT_TRUE(shown.medianMs && shown.percentile99Ms) << out;
  EXPECT_GT(shown.counts.frames, 0) << out;
  EXPECT_LE(shown.counts.frames, report.total->counts.frames) << out;
  if (GetParam().everyFrame) {
    EXPECT_GE(shown.counts.frames, report.total->counts.frames - 2) << out;
  }
  if (GetParam().paced) {
    EXPECT_LE(shown.counts.rate, 1.05 * kRefresh + 1) << out;
  }
  EXPECT_GE(report.total->counts.rate, GetParam().leastRate) << out;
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

}  // namespace
}  // namespace lumvex::test
