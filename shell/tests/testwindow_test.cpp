// The program's window closing while its render thread is anywhere in a frame, in process on
// SDL's invisible driver, so that the sanitizers see every thread of the shut-down.
#include "testwindow.h"

#include <Application.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "kit/messages.h"

namespace {

using namespace std::chrono_literals;

// Ends the test process when the test's shut-down has not finished in time: a deadlock
// would otherwise hold the test until CTest's own limit.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : fThread([this, limit] {
          std::unique_lock guard(fMutex);
          if (!fDone.wait_for(guard, limit, [&] { return fFinished; })) {
            std::fprintf(stderr, "the application did not end within %lld s\n",
                         static_cast<long long>(limit.count()));
            std::_Exit(3);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard guard(fMutex);
      fFinished = true;
    }
    fDone.notify_all();
    fThread.join();
  }

 private:
  std::mutex fMutex;
  std::condition_variable fDone;
  bool fFinished = false;
  std::thread fThread;
};

// Asks the window to hold its lock for a while, then to close. Meanwhile the render
// thread finishes its frame and waits in Paint() for that lock.
constexpr uint32 kHoldThenClose = 0x686f6c64;  // 'hold'

class HoldingWindow : public TestWindow {
 public:
  HoldingWindow() : TestWindow(BRect(100, 100, 300, 200), "Frame buffer window") {}

  void MessageReceived(BMessage* message) override {
    if (message->what != kHoldThenClose) {
      TestWindow::MessageReceived(message);
      return;
    }
    // Many frames long, even under a sanitizer.
    std::this_thread::sleep_for(300ms);
    // The loop ends after this message, and the destructors run with the lock still held.
    if (QuitRequested()) Quit();
  }
};

void PostResize(BWindow* window, int32 width, int32 height) {
  BMessage resize(lumvex::kit::kMsgResized);
  resize.AddInt32("width", width);
  resize.AddInt32("height", height);
  window->PostMessage(&resize);
}

struct Moment {
  const char* name;
  std::chrono::milliseconds after;  // since Show()
  void (*close)(BWindow* window);
};

void PrintTo(const Moment& moment, std::ostream* out) { *out << moment.name; }

class ClosingTheWindow : public ::testing::TestWithParam<Moment> {
 protected:
  static void SetUpTestSuite() { setenv("SDL_VIDEODRIVER", "dummy", 1); }
};

TEST_P(ClosingTheWindow, EndsTheRenderThreadAndTheApplication) {
  BApplication app("application/x-vnd.lumvex-test");
  BWindow* window = new HoldingWindow;
  window->Show();
  std::this_thread::sleep_for(GetParam().after);
  GetParam().close(window);
  Watchdog watchdog(10s);
  app.Run();
}

INSTANTIATE_TEST_SUITE_P(, ClosingTheWindow,
                         ::testing::Values(
                             // The render thread is still building its ray table.
                             Moment{"BeforeTheFirstFrame", 0ms,
                                    [](BWindow* w) { w->PostMessage(B_QUIT_REQUESTED); }},
                             Moment{"WhileTheRenderThreadWaitsForTheLock", 200ms,
                                    [](BWindow* w) { w->PostMessage(kHoldThenClose); }},
                             Moment{"DuringResizes", 200ms,
                                    [](BWindow* w) {
                                      for (int i = 0; i < 20; ++i)
                                        PostResize(w, 201 + 10 * i, 101 + 5 * i);
                                      w->PostMessage(B_QUIT_REQUESTED);
                                    }},
                             Moment{"AsTheApplicationQuits", 200ms,
                                    [](BWindow*) { be_app->PostMessage(B_QUIT_REQUESTED); }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
