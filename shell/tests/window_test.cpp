// lumvex as the user meets it, on a private Xvfb server: where its window opens, what its
// title says, which pixels it shows, and how it ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "load.h"
#include "session.h"

namespace lumvex::test {
namespace {

using namespace std::chrono_literals;

// One run of lumvex on a server of its own.
class Window : public ::testing::Test {
 public:
  // What the desktop does when the user closes the window.
  void SendClose() { ASSERT_EQ(Run({XCLOSE, fServer.Name(), std::to_string(fWindow)}), 0); }
  void Signal(int signal) { fSession->Program().Signal(signal); }

 protected:
  void SetUp() override {
    ASSERT_FALSE(fServer.Name().empty()) << "Xvfb did not start";
    ASSERT_TRUE(fClient.Connected());
    fSession.emplace(fServer.Name(), fClient, Args());
    ASSERT_TRUE(fSession->WaitForWindow(5s))
        << "no window; standard error: " << fSession->Program().Err();
    fWindow = fSession->Window();
  }

  bool TitleShowsRate() { return fSession->TitleShowsRate(); }
  // The program's arguments.
  virtual std::vector<std::string> Args() const { return {}; }

  int Run(std::vector<std::string> argv) {
    Child tool(argv, {"DISPLAY=" + fServer.Name()});
    return tool.Wait(10s).value_or(-1);
  }

  XServer fServer;
  XClient fClient{fServer.Name()};
  Frames fFrames;
  std::optional<Session> fSession;
  unsigned long fWindow = 0;
};

TEST_F(Window, OpensAt100By100With201By101ContentAndARateTitle) {
  EXPECT_EQ(fClient.GeometryOf(fWindow), (Geometry{100, 100, 201, 101}));
  // Within 2 s, counted from the window's showing (the start excluded) and stretched by the
  // load: the first frame's time on a loaded machine is the machine's, not the program's.
  EXPECT_TRUE(WaitAllowingForLoad([&] { return TitleShowsRate(); }, 2s))
      << "title: " << fClient.TitleOf(fWindow);
}

// With the render thread alone, and with workers tracing each frame with it.
class WindowWith : public Window, public ::testing::WithParamInterface<std::vector<std::string>> {
  std::vector<std::string> Args() const override { return GetParam(); }
};

TEST_P(WindowWith, ShowsOneFrameScaledToTheWindowAtAnySize) {
  ASSERT_TRUE(WaitFor([&] { return TitleShowsRate(); }, 10s));
  std::this_thread::sleep_for(500ms);  // past the first titles' wild rates
  // Tried again until one is seen: on a loaded machine a sighting's range can miss.
  const std::optional<int64_t> first =
      fSession->WaitForFrameAt(Geometry{100, 100, 201, 101}, fFrames, std::nullopt, kFrameSeenWithin);
  EXPECT_TRUE(first) << "no frame of the fly-through at 201 x 101";

  ASSERT_EQ(Run({"xdotool", "windowsize", std::to_string(fWindow), "320", "180"}), 0);
  EXPECT_TRUE(
      fSession->WaitForFrameAt(Geometry{100, 100, 320, 180}, fFrames, first.value_or(0), kFrameSeenWithin))
      << "no frame of the fly-through at 320 x 180";
}

INSTANTIATE_TEST_SUITE_P(, WindowWith,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--threads", "4"}),
                         [](const auto& info) {
                           return std::string(info.param.empty() ? "OneThread" : "FourThreads");
                         });

struct Ending {
  const char* name;
  std::function<void(Window&)> act;
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class WindowEnds : public Window, public ::testing::WithParamInterface<Ending> {};

TEST_P(WindowEnds, WithStatusZeroAndNothingPrinted) {
  // Only a run that never shows a rate runs into this; the first title's own bound is
  // OpensAt100By100With201By101ContentAndARateTitle's.
  ASSERT_TRUE(WaitFor([&] { return TitleShowsRate(); }, 10s));
  GetParam().act(*this);
  Child& program = fSession->Program();
  EXPECT_EQ(WaitForEnd(program, 2s).status, 0);
  EXPECT_EQ(program.Out(), "");
  EXPECT_EQ(program.Err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    , WindowEnds,
    ::testing::Values(Ending{"OnACloseRequestFromTheDesktop", [](Window& w) { w.SendClose(); }},
                      Ending{"OnSigint", [](Window& w) { w.Signal(SIGINT); }},
                      Ending{"OnSigterm", [](Window& w) { w.Signal(SIGTERM); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Under a reparenting window manager, which puts a frame with a title bar around the window.
TEST(UnderAWindowManager, TheContentAreaOpensAt100By100AndTheManagersCloseEndsIt) {
  XServer server;
  ASSERT_FALSE(server.Name().empty()) << "Xvfb did not start";
  XClient client(server.Name());
  ASSERT_TRUE(client.Connected());
  Child manager({"openbox"}, {"DISPLAY=" + server.Name()});
  ASSERT_TRUE(WaitFor([&] { return client.HasWindowManager(); }, 10s)) << "no openbox";
  Session session(server.Name(), client);
  ASSERT_TRUE(session.WaitForWindow(10s)) << session.Program().Err();
  const Geometry want{100, 100, 201, 101};
  // The manager moves the window into its frame after mapping it.
  EXPECT_TRUE(WaitFor([&] { return client.GeometryOf(session.Window()) == want; }, 2s))
      << "content area at " << client.GeometryOf(session.Window()).x << ", "
      << client.GeometryOf(session.Window()).y;
  Child close({"wmctrl", "-i", "-c", std::to_string(session.Window())},
              {"DISPLAY=" + server.Name()});
  ASSERT_EQ(close.Wait(5s), 0) << close.Err();
  EXPECT_EQ(WaitForEnd(session.Program(), 2s).status, 0);
  EXPECT_EQ(session.Program().Err(), "");
}

// A display that shows nothing: none at all, or an X server with a colour depth for which
// SDL has no pixel format (256 colours), where every picture would fail again.
struct Unusable {
  const char* name;
  const char* screen;  // Xvfb's, or none for no display at all
  const char* why;     // in the line on standard error
};

void PrintTo(const Unusable& display, std::ostream* out) { *out << display.name; }

class UnusableDisplay : public ::testing::TestWithParam<Unusable> {};

TEST_P(UnusableDisplay, EndsTheProgramWithinTwoSecondsWithStatusOneAndOneLineSayingWhy) {
  std::optional<XServer> server;
  std::vector<std::string> env{"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
  if (GetParam().screen != nullptr) {
    server.emplace(GetParam().screen);
    ASSERT_FALSE(server->Name().empty()) << "Xvfb did not start";
    env[0] = "DISPLAY=" + server->Name();
  }
  Child program({LUMVEX}, env);
  EXPECT_EQ(WaitForEnd(program, 2s).status, 1);
  const std::string err = program.Err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find(GetParam().why), std::string::npos) << err;
  EXPECT_EQ(program.Out(), "");
}

INSTANTIATE_TEST_SUITE_P(, UnusableDisplay,
                         ::testing::Values(Unusable{"None", nullptr, "display"},
                                           Unusable{"EightBitServer", "1280x800x8",
                                                    "colour depth is 8 bits"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumvex::test
