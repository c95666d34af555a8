// What lumvex's window shows at sizes from one pixel to beyond what the display draws:
// always one whole frame of the fly-through, scaled by the kit's rule, and never more
// memory than one picture of the largest window.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "load.h"
#include "session.h"

namespace lumvex::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kWindowWithin = 20s;
constexpr auto kFrameWithin = kFrameSeenWithin;

// Windows are captured only where they lie on the screen: room for 1999 x 1001 at 100, 100.
constexpr char kScreen[] = "2200x1200x24";

class Pictures : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fServer.Name().empty()) << "Xvfb did not start";
    ASSERT_TRUE(fClient.Connected());
    fSession = std::make_unique<Session>(fServer.Name(), fClient);
    ASSERT_TRUE(fSession->WaitForWindow(kWindowWithin))
        << "no window; standard error: " << fSession->Program().Err();
  }

  // Resizes the window from outside and waits for an exact frame at the new size, later
  // than the last one seen.
  void ExpectFrameAt(int width, int height) {
    fClient.Resize(fSession->Window(), width, height);
    const std::optional<int64_t> frame =
        fSession->WaitForFrameAt(Geometry{100, 100, width, height}, fFrames, fLast, kFrameWithin);
    EXPECT_TRUE(frame) << "no frame of the fly-through at " << width << " x " << height;
    if (frame) fLast = *frame;
  }

  XServer fServer{kScreen};
  XClient fClient{fServer.Name()};
  Frames fFrames;
  std::optional<int64_t> fLast;
  std::unique_ptr<Session> fSession;
};

TEST_F(Pictures, AreExactFramesAtOddSizesAndAfterAResizeStorm) {
  const int sizes[][2] = {{1, 1}, {3, 7}, {201, 101}, {1999, 1001}, {1920, 1080}};
  for (const auto& [width, height] : sizes) ExpectFrameAt(width, height);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> width(1, 2000), height(1, 1100);
  for (int i = 0; i < 200; ++i) fClient.Resize(fSession->Window(), width(random), height(random));
  ExpectFrameAt(1999, 1001);
  ExpectFrameAt(3, 7);
}

// The resident size of process `pid` in bytes.
int64_t ResidentBytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// A sanitizer's runtime adds shadow memory for every byte of a picture the program writes,
// and keeps it (ThreadSanitizer's allocator keeps freed memory too): the memory given back
// after shrinking can only be seen without one.
#ifdef LUMVEX_SANITIZED
constexpr int64_t kLargestResident = 3000ll << 20;
constexpr bool kShrinkingShows = false;
#else
constexpr int64_t kLargestResident = 800ll << 20;
constexpr bool kShrinkingShows = true;
#endif
constexpr int64_t kSmallResident = 100ll << 20;

// X lets a window be made as large as 32767 x 32767 when no window manager stands between;
// the program sizes it back to the largest it draws.
TEST_F(Pictures, OfAWindowSizedBeyondTheLargestAreCappedInSizeAndMemory) {
  const pid_t pid = fSession->Program().Pid();
  const unsigned long window = fSession->Window();
  fClient.Resize(window, 32767, 32767);
  ASSERT_TRUE(WaitFor(
      [&] {
        const Geometry g = fClient.GeometryOf(window);
        return g.width == 8192 && g.height == 8192;
      },
      5s))
      << "window left at " << fClient.GeometryOf(window).width << " x "
      << fClient.GeometryOf(window).height;
  std::this_thread::sleep_for(1s);
  EXPECT_LT(ResidentBytes(pid), kLargestResident) << "bytes resident at the largest size";

  ExpectFrameAt(201, 101);
  if (kShrinkingShows) {
    EXPECT_TRUE(WaitFor([&] { return ResidentBytes(pid) < kSmallResident; }, 3s))
        << ResidentBytes(pid) << " bytes resident after shrinking";
  }

  fClient.Resize(window, 32767, 32767);
  std::this_thread::sleep_for(500ms);
  fSession->Program().Signal(SIGTERM);
  EXPECT_EQ(WaitForEnd(fSession->Program(), 1s).status, std::optional<int>(0));
}

}  // namespace
}  // namespace lumvex::test
