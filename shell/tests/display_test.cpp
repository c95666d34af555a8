// The kit's desktop display on a private X server, in this process: a window whose view
// is drawn once and then left alone, so that whatever the window shows later comes from
// the display alone (uncovered, shown again), and a window drawn without pause, whose
// pictures the display must cap at the screen's refresh; and a window that another program
// destroys.
#include <Application.h>
#include <Bitmap.h>
#include <View.h>
#include <Window.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "kit/pixels.h"
#include "session.h"

namespace lumvex::test {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 200, kHeight = 100;

class OnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fServer.Name().empty()) << "Xvfb did not start";
    ASSERT_TRUE(fClient.Connected());
    setenv("DISPLAY", fServer.Name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("SDL_VIDEODRIVER");
    unsetenv("KIT_DISPLAY");
    fApp = std::make_unique<BApplication>("application/x-vnd.lumvex-test");
    fWindow = new BWindow(BRect(100, 100, 100 + kWidth, 100 + kHeight), "display test",
                          B_TITLED_WINDOW_LOOK, B_NORMAL_WINDOW_FEEL, 0);
    fView = new BView(fWindow->Bounds(), "view", B_FOLLOW_ALL_SIDES, 0);
    fWindow->AddChild(fView);
    std::mt19937 random(7);
    auto* words = static_cast<uint32_t*>(fBitmap.Bits());
    for (int k = 0; k < kWidth * kHeight; ++k) words[k] = random() & 0xffffff;
    fWindow->Show();
    ASSERT_TRUE(WaitFor([&] { return (fXWindow = fClient.WindowOf(getpid())) != 0; }, 10s));
  }
  void TearDown() override {
    const thread_id thread = fWindow->Thread();
    fWindow->PostMessage(B_QUIT_REQUESTED);
    wait_for_thread(thread, nullptr);
    fApp.reset();
  }

  void Draw() {
    ASSERT_TRUE(fView->LockLooper());
    fView->DrawBitmap(&fBitmap, fBitmap.Bounds(), fView->Bounds());
    fView->UnlockLooper();
  }

  // Whether the window shows the bitmap scaled to its size, by the kit's own rule.
  bool ShowsTheBitmap() {
    const Picture shot = fClient.Capture(fXWindow);
    if (shot.width == 0) return false;
    kit::Image expected{shot.width, shot.height,
                        std::vector<uint32_t>(static_cast<size_t>(shot.width * shot.height))};
    kit::ScaleNearest(static_cast<const uint8_t*>(fBitmap.Bits()), kWidth, kHeight, 4 * kWidth,
                      {0, 0, kWidth - 1, kHeight - 1}, expected,
                      {0, 0, shot.width - 1, shot.height - 1},
                      {0, 0, shot.width - 1, shot.height - 1});
    return shot.pixels == expected.pixels;
  }

  XServer fServer;
  XClient fClient{fServer.Name()};
  std::unique_ptr<BApplication> fApp;
  BWindow* fWindow = nullptr;
  BView* fView = nullptr;
  BBitmap fBitmap{BRect(0, 0, kWidth - 1, kHeight - 1), B_RGB32};
  unsigned long fXWindow = 0;
};

struct Disturbance {
  const char* name;
  void (*act)(XClient& client, unsigned long window);
};

void PrintTo(const Disturbance& d, std::ostream* out) { *out << d.name; }

class DrawnOnce : public OnXvfb, public ::testing::WithParamInterface<Disturbance> {};

TEST_P(DrawnOnce, IsShownExactlyAgainByTheDisplayAlone) {
  Draw();
  ASSERT_TRUE(WaitFor([&] { return ShowsTheBitmap(); }, 5s)) << "never shown";
  GetParam().act(fClient, fXWindow);
  EXPECT_TRUE(WaitFor([&] { return ShowsTheBitmap(); }, 1s)) << "not drawn again";
}

INSTANTIATE_TEST_SUITE_P(
    , DrawnOnce,
    ::testing::Values(
        Disturbance{"WhenUncovered", [](XClient& c, unsigned long w) { c.Cover(c.GeometryOf(w)); }},
        Disturbance{"WhenUnmappedAndMappedAgain", [](XClient& c, unsigned long w) { c.Remap(w); }}),
    [](const auto& info) { return std::string(info.param.name); });

using DrawnWithoutPause = OnXvfb;

// Xvfb reports no refresh rate: the display takes 60 a second.
TEST_F(DrawnWithoutPause, GetsAtMostOnePictureARefreshAndEndsOnTheNewest) {
  Draw();
  ASSERT_TRUE(WaitFor([&] { return ShowsTheBitmap(); }, 5s)) << "never shown";
  const uint64_t before = WindowAccess::PicturesShown(*fWindow);
  const Clock::time_point start = Clock::now();
  auto* words = static_cast<uint32_t*>(fBitmap.Bits());
  for (int i = 0; Clock::now() - start < 1s; ++i) {
    words[0] = static_cast<uint32_t>(i) & 0xffffff;
    Draw();
    std::this_thread::sleep_for(1ms);
  }
  const uint64_t pictures = WindowAccess::PicturesShown(*fWindow) - before;
  const double seconds = Seconds(Clock::now() - start);
  EXPECT_LE(pictures, seconds * 60 + 2);
  EXPECT_GE(pictures, 2u) << "the display stopped showing new content";
  EXPECT_TRUE(WaitFor([&] { return ShowsTheBitmap(); }, 1s)) << "the last content never shown";
}

// A window and an application that note whether they were asked to quit: the kit must
// not ask them when the display loses the window.
std::atomic<bool> gAsked{false};

class NotedWindow : public BWindow {
 public:
  NotedWindow()
      : BWindow(BRect(100, 100, 100 + kWidth, 100 + kHeight), "display test", B_TITLED_WINDOW_LOOK,
                B_NORMAL_WINDOW_FEEL, 0) {}
  bool QuitRequested() override { return gAsked = true; }
};

class NotedApplication : public BApplication {
 public:
  NotedApplication() : BApplication("application/x-vnd.lumvex-test") {}
  bool QuitRequested() override { return gAsked = true; }
};

TEST(DestroyedWindow, EndsTheRunWithoutAskingAndTheApplicationSaysWhy) {
  XServer server;
  ASSERT_FALSE(server.Name().empty()) << "Xvfb did not start";
  XClient client(server.Name());
  ASSERT_TRUE(client.Connected());
  setenv("DISPLAY", server.Name().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("SDL_VIDEODRIVER");
  unsetenv("KIT_DISPLAY");
  ::testing::internal::CaptureStderr();
  {
    NotedApplication app;
    (new NotedWindow)->Show();
    unsigned long window = 0;
    ASSERT_TRUE(WaitFor([&] { return (window = client.WindowOf(getpid())) != 0; }, 10s));
    client.Destroy(window);
    app.Run();
    EXPECT_TRUE(app.DisplayLost());
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(gAsked) << "a QuitRequested() was asked";
  EXPECT_TRUE(err.ends_with(": the window was destroyed by another program\n")) << err;
  EXPECT_EQ(std::ranges::count(err, '\n'), 1) << err;
}

}  // namespace
}  // namespace lumvex::test
