// The frame-buffer view on a window of the kit without a display.
#include "fbview.h"

#include <Window.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include "kit/messages.h"

namespace {

using namespace std::chrono_literals;

// Width is right minus left, so BRect(0, 0, 199, 99) gives 199 x 99, one less than the pixels it
// covers. Fractions round up (199.5 to 200, 99.2 to 100), and the frame's position does not count:
// 30 - 10 = 20, 25 - 20 = 5.
TEST(FBView, BufferSizeComesFromTheArgumentsOrTheFrameRoundedUp) {
  struct Case {
    BRect frame;
    int width, height;  // 0: the one-argument constructor
    int expectedWidth, expectedHeight;
  };
  for (const Case c :
       {Case{BRect(0, 0, 200, 100), 200, 100, 200, 100}, Case{BRect(0, 0, 199, 99), 0, 0, 199, 99},
        Case{BRect(0, 0, 199.5f, 99.2f), 0, 0, 200, 100},
        Case{BRect(10, 20, 30, 25), 0, 0, 20, 5}}) {
    FBView view = c.width == 0 ? FBView(c.frame) : FBView(c.frame, c.width, c.height);
    EXPECT_EQ(view.Width(), c.expectedWidth);
    EXPECT_EQ(view.Height(), c.expectedHeight);
    EXPECT_EQ(view.GetBufferSize(), c.expectedWidth * c.expectedHeight);
    EXPECT_NE(view.GetBuffer(), nullptr);
  }
}

// The second Paint() runs on another thread because a lock left held by the first might let its
// own thread in again; there, join() would hang instead.
TEST(FBView, PaintWithoutAWindowReturnsAtOnceLockingNothing) {
  FBView view(BRect(0, 0, 200, 100), 200, 100);
  view.Paint();
  EXPECT_FALSE(view.LockLooper());
  std::thread([&] { view.Paint(); }).join();  // nothing was left locked
}

// A shown window without an application or display, like the program's, that reports
// resizes and its end.
class FrameWindow : public BWindow {
 public:
  FrameWindow()
      : BWindow(BRect(100, 100, 300, 200), "frames", B_TITLED_WINDOW_LOOK, B_NORMAL_WINDOW_FEEL,
                0) {
    fView = new FBView(Bounds(), 200, 100);
    AddChild(fView);
  }
  // A promise can be set only once, so a window here can take one resize; a second would throw.
  void FrameResized(float, float) override { resized.set_value(); }

  FBView* fView;
  std::promise<void> resized;
};

class Painting : public ::testing::Test {
 protected:
  // The buffer is filled before Show(), so a later Paint() finds the whole pattern.
  void SetUp() override {
    // Pixel k of the buffer holds the word k.
    auto* words = reinterpret_cast<uint32_t*>(fWindow->fView->GetBuffer());
    for (int k = 0; k < 200 * 100; ++k) words[k] = static_cast<uint32_t>(k);
    fWindow->Show();
  }
  void TearDown() override {
    // Without an application nobody else waits for the window's thread.
    const thread_id thread = fWindow->Thread();
    fWindow->PostMessage(B_QUIT_REQUESTED);
    wait_for_thread(thread, nullptr);
  }

  // Returns only after FrameResized() has run. get_future() works once per promise, so a test can
  // call this once.
  void Resize(int width, int height) {
    std::future<void> done = fWindow->resized.get_future();
    BMessage resize(lumvex::kit::kMsgResized);
    resize.AddInt32("width", width);
    resize.AddInt32("height", height);
    fWindow->PostMessage(&resize);
    done.wait();
  }

  // Whether the window shows the whole buffer scaled to width x height.
  ::testing::AssertionResult ShowsTheBufferAt(int width, int height) {
    const lumvex::kit::Image shown = WindowAccess::Pixels(*fWindow);
    if (shown.width != width || shown.height != height) {
      return ::testing::AssertionFailure() << "size " << shown.width << " x " << shown.height;
    }
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Nearest pixel, taken at the centre: at 320 x 180 the last pixel gives floor(319.5 * 200
        // / 320) = 199 and floor(179.5 * 100 / 180) = 99, so word 99 * 200 + 199 = 19999.
        const int sx = static_cast<int>(std::floor((x + 0.5) * 200 / width));
        const int sy = static_cast<int>(std::floor((y + 0.5) * 100 / height));
        if (shown.pixels[y * width + x] != static_cast<uint32_t>(sy * 200 + sx)) {
          return ::testing::AssertionFailure() << "pixel " << x << ", " << y;
        }
      }
    }
    return ::testing::AssertionSuccess();
  }

  FrameWindow* fWindow = new FrameWindow;
};

TEST_F(Painting, DrawsTheWholeBufferStretchedOverTheViewAtAnySize) {
  fWindow->fView->Paint();
  EXPECT_TRUE(ShowsTheBufferAt(201, 101));
  // Resizing changes the window, not the buffer, which stays 200 x 100 and is stretched by the
  // next Paint().
  Resize(320, 180);
  EXPECT_EQ(fWindow->fView->Width(), 200);
  EXPECT_EQ(fWindow->fView->Height(), 100);
  EXPECT_EQ(fWindow->fView->GetBufferSize(), 20000);
  fWindow->fView->Paint();
  EXPECT_TRUE(ShowsTheBufferAt(320, 180));
}

TEST_F(Painting, WaitsWhileTheWindowIsLockedElsewhere) {
  ASSERT_TRUE(fWindow->Lock());
  std::atomic<bool> painted = false;
  std::thread painter([&] {
    fWindow->fView->Paint();
    painted = true;
  });
  // Gives the painter time to reach the lock. Unlock() must come before join(), or both threads
  // would wait forever.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(painted);
  EXPECT_FALSE(ShowsTheBufferAt(201, 101));
  fWindow->Unlock();
  painter.join();
  EXPECT_TRUE(ShowsTheBufferAt(201, 101));
}

}  // namespace
