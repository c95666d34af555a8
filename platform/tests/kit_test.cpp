// The kit classes: text, scaling, locks, drawing into a window, the application's message
// loop, and the choice of display.
#include <Application.h>
#include <Bitmap.h>
#include <String.h>
#include <View.h>
#include <Window.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "kit/display.h"
#include "kit/pixels.h"

namespace {

using lumvex::kit::Image;
using lumvex::kit::PixelRect;
using lumvex::kit::ScaleNearest;

TEST(BString, AppendsNumbersAndTexts) {
  struct Case {
    int32 number;
    const char* text;
    const char* expected;
  };
  // The null text has to append nothing, and INT_MIN is the one int whose magnitude, 2147483648,
  // does not fit an int, so a conversion that negated the number first would overflow.
  for (const Case c : {Case{57, " fps", "57 fps"}, Case{0, "", "0"}, Case{-12, nullptr, "-12"},
                       Case{INT_MAX, "!", "2147483647!"}, Case{INT_MIN, "", "-2147483648"}}) {
    BString s;
    s << c.number << c.text;
    EXPECT_STREQ(s.String(), c.expected);
  }
  EXPECT_STREQ(BString().String(), "");
  BString wide;
  // This is 2 to the power 32, whose low 32 bits are all zero: an append that narrowed the number
  // to 32 bits would give "0".
  wide << int64{4294967296};
  EXPECT_STREQ(wide.String(), "4294967296");
}

// A w x h image whose pixel (x, y) holds the word y * 1000 + x.
std::vector<uint32_t> Numbered(int w, int h) {
  // The word tells where a pixel came from as long as w stays at or below 1000: 2003 can only be
  // column 3 of row 2.
  std::vector<uint32_t> p(static_cast<size_t>(w * h));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      p[static_cast<size_t>(y * w + x)] = static_cast<uint32_t>(y * 1000 + x);
  }
  return p;
}

// Rectangles are left, top, right, bottom with both edges included, so {0, 0, 3, 0} is four
// columns by one row. Columns and rows scale independently, which is why two short lists can stand
// for the whole expected target.
struct ScaleCase {
  const char* name;
  int imageWidth, imageHeight;
  PixelRect source;
  int targetWidth, targetHeight;
  PixelRect destination, clip;
  // The source column for each target column and row for each target row; -1 where the
  // target keeps its fill.
  std::vector<int> columns, rows;
};

TEST(ScaleNearest, TakesThePixelUnderEachDestinationCentre) {
  const PixelRect all{0, 0, 1000, 1000};
  // The source column is the destination column's centre scaled back and rounded down. For 4
  // columns into 5, the centres 0.5 to 4.5 times 4/5 are 0.4, 1.2, 2.0, 2.8 and 3.6, hence 0, 1,
  // 2, 2, 3. Halving puts the centres at 1.0 and 3.0, hence 1 and 3. The scale comes from the
  // whole destination, not from its visible part: in the last case target column 0 is the third of
  // four, 2.5 times 2/4 is 1.25, hence 1.
  const std::vector<ScaleCase> cases = {
      {"doubling", 2, 1, {0, 0, 1, 0}, 4, 1, {0, 0, 3, 0}, all, {0, 0, 1, 1}, {0}},
      {"one more column repeats the middle",
       4,
       1,
       {0, 0, 3, 0},
       5,
       1,
       {0, 0, 4, 0},
       all,
       {0, 1, 2, 2, 3},
       {0}},
      {"halving keeps every other", 4, 2, {0, 0, 3, 1}, 2, 1, {0, 0, 1, 0}, all, {1, 3}, {1}},
      {"source part into an offset destination",
       4,
       4,
       {2, 1, 3, 2},
       5,
       3,
       {1, 1, 4, 2},
       all,
       {-1, 2, 2, 3, 3},
       {-1, 1, 2}},
      {"clipped",
       2,
       2,
       {0, 0, 1, 1},
       4,
       4,
       {0, 0, 3, 3},
       {1, 1, 2, 2},
       {-1, 0, 1, -1},
       {-1, 0, 1, -1}},
      {"destination past the target's edges",
       2,
       1,
       {0, 0, 1, 0},
       2,
       1,
       {-2, 0, 1, 0},
       all,
       {1, 1},
       {0}},
  };
  // No case's image holds a word above 3003, so a pixel left alone cannot be mistaken for a drawn
  // one.
  constexpr uint32_t kFill = 0xdeadbeef;
  for (const ScaleCase& c : cases) {
    const std::vector<uint32_t> image = Numbered(c.imageWidth, c.imageHeight);
    Image target{c.targetWidth, c.targetHeight,
                 std::vector<uint32_t>(static_cast<size_t>(c.targetWidth * c.targetHeight), kFill)};
    ScaleNearest(reinterpret_cast<const uint8_t*>(image.data()), c.imageWidth, c.imageHeight,
                 4 * c.imageWidth, c.source, target, c.destination, c.clip);
    for (int y = 0; y < c.targetHeight; ++y) {
      for (int x = 0; x < c.targetWidth; ++x) {
        // A pixel is drawn only where its column and its row both are; a -1 in either list leaves
        // the fill.
        const bool drawn =
            c.columns[static_cast<size_t>(x)] >= 0 && c.rows[static_cast<size_t>(y)] >= 0;
        const uint32_t expected =
            drawn ? static_cast<uint32_t>(c.rows[static_cast<size_t>(y)] * 1000 +
                                          c.columns[static_cast<size_t>(x)])
                  : kFill;
        EXPECT_EQ(target.pixels[static_cast<size_t>(y * c.targetWidth + x)], expected)
            << c.name << " at " << x << ", " << y;
      }
    }
  }
}

// A window never shown: its lock and backing store work without a display or a thread.
class Unshown : public ::testing::Test {
 protected:
  // BRect includes both edges, so this is a window of 10 x 5 pixels.
  BWindow* fWindow = new BWindow(BRect(100, 100, 109, 104), "unshown", B_TITLED_WINDOW_LOOK,
                                 B_NORMAL_WINDOW_FEEL, 0);
  void TearDown() override { delete fWindow; }
};

TEST_F(Unshown, LockLooperLocksTheViewsWindowAndNests) {
  BView* view = new BView(BRect(0, 0, 9, 4), "view", B_FOLLOW_ALL_SIDES, 0);
  BView loose(BRect(0, 0, 9, 4), "loose", B_FOLLOW_ALL_SIDES, 0);
  EXPECT_FALSE(loose.LockLooper()) << "a view without a window has nothing to lock";
  fWindow->AddChild(view);
  // Two levels of the lock are taken here and given up one at a time below.
  ASSERT_TRUE(view->LockLooper());
  ASSERT_TRUE(view->LockLooper());
  EXPECT_TRUE(fWindow->IsLocked());
  std::atomic<bool> other = false;
  std::thread t([&] {
    fWindow->Lock();
    other = true;
    fWindow->Unlock();
  });
  view->UnlockLooper();
  // A thread that is slow to start can only hide a failure here, not cause one: the flag is still
  // false in either case.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(other) << "another thread got a lock still held once";
  view->UnlockLooper();
  // The join has to follow the second unlock; before it, the thread would wait for a lock that
  // this one holds, and neither would go on.
  t.join();
  EXPECT_TRUE(other);
  EXPECT_FALSE(fWindow->IsLocked());
}

TEST_F(Unshown, ViewOnABitmapLocksItsDrawingContextNotAWindow) {
  // The last argument makes the bitmap accept views; the one made further down with false must
  // not.
  BBitmap bitmap(BRect(0, 0, 3, 1), B_RGB32, true);
  BView* drawing = new BView(bitmap.Bounds(), "drawing", B_FOLLOW_ALL_SIDES, 0);
  bitmap.AddChild(drawing);
  // The lock succeeds although the view has no window, so it must come from the bitmap.
  ASSERT_TRUE(drawing->LockLooper());
  EXPECT_EQ(drawing->Window(), nullptr);
  EXPECT_FALSE(fWindow->IsLocked());
  drawing->UnlockLooper();
  BBitmap plain(BRect(0, 0, 3, 1), B_RGB32, false);
  BView loose(plain.Bounds(), "loose", B_FOLLOW_ALL_SIDES, 0);
  plain.AddChild(&loose);
  EXPECT_FALSE(loose.LockLooper()) << "a bitmap without views took one";
}

TEST_F(Unshown, DrawBitmapScalesIntoTheViewsPartOfTheWindow) {
  // A 10 x 5 window; the view covers columns 2-7 and rows 1-3.
  BView* view = new BView(BRect(2, 1, 7, 3), "view", B_FOLLOW_ALL_SIDES, 0);
  fWindow->AddChild(view);
  BBitmap bitmap(BRect(0, 0, 2, 0), B_RGB32);
  // The copy below fills the row with three words of four bytes, which is right only if the row is
  // exactly 12 bytes long.
  ASSERT_EQ(bitmap.BytesPerRow(), 12);
  const uint32_t colours[3] = {0x000000ff, 0x0000ff00, 0x00ff0000};
  std::memcpy(bitmap.Bits(), colours, sizeof colours);
  ASSERT_TRUE(view->LockLooper());
  // Twice the view's width: the part beyond it must be clipped away.
  view->DrawBitmap(&bitmap, bitmap.Bounds(), BRect(0, 0, 11, 2));
  view->UnlockLooper();
  const Image shown = WindowAccess::Pixels(*fWindow);
  ASSERT_EQ(shown.width, 10);
  ASSERT_EQ(shown.height, 5);
  const uint32_t white = lumvex::kit::kBackground;
  // The destination is 12 columns for 3 pixels, so each pixel covers 4. The view shows the first 6
  // of them: 4 of the first colour and 2 of the second, in window columns 2-5 and 6-7. The third
  // colour falls wholly in the part clipped away.
  const uint32_t b = colours[0], g = colours[1];
  for (int y = 0; y < 5; ++y) {
    const bool inView = y >= 1 && y <= 3;
    const std::vector<uint32_t> row =
        inView ? std::vector<uint32_t>{white, white, b, b, b, b, g, g, white, white}
               : std::vector<uint32_t>(10, white);
    EXPECT_EQ(
        std::vector<uint32_t>(shown.pixels.begin() + y * 10, shown.pixels.begin() + y * 10 + 10),
        row)
        << "row " << y;
  }
}

TEST(Bitmap, HoldsRowsOfFourBytesAPixelWithoutGaps) {
  BBitmap bitmap(BRect(0, 0, 199, 99), B_RGB32, true, false);
  EXPECT_EQ(bitmap.InitCheck(), B_OK);
  // Columns 0 to 199 are 200 pixels of 4 bytes, 800 a row, and 100 such rows make 80000.
  EXPECT_EQ(bitmap.BytesPerRow(), 800);
  EXPECT_EQ(bitmap.BitsLength(), 80000);
  EXPECT_NE(bitmap.Bits(), nullptr);
  // A constructor has no result to return, so a colour space that the bitmap does not take shows
  // in InitCheck() and in the absent pixels.
  BBitmap other(BRect(0, 0, 9, 9), static_cast<color_space>(0), true);
  EXPECT_EQ(other.InitCheck(), B_BAD_VALUE);
  EXPECT_EQ(other.Bits(), nullptr);
}

// The application's loop, on SDL's invisible driver, which has to be asked for by name.
class Application : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite makes its BApplication, and replaces a driver
  // that the caller's environment names.
  static void SetUpTestSuite() { setenv("SDL_VIDEODRIVER", "dummy", 1); }
};

class RecordingApp : public BApplication {
 public:
  RecordingApp() : BApplication("application/x-vnd.lumvex-test") {}
  void MessageReceived(BMessage* message) override { received.push_back(message->what); }
  // Refuses the first `refusals` requests and agrees to the next: with 1, the first call compares
  // 1 > 1 and the second 2 > 1.
  bool QuitRequested() override { return ++asked > refusals; }
  std::vector<uint32> received;
  int asked = 0;
  int refusals = 0;
};

TEST_F(Application, RunHandlesPostedMessagesInOrderUntilAQuitIsAgreed) {
  RecordingApp app;
  app.refusals = 1;
  EXPECT_EQ(be_app, &app);
  // Everything is posted before Run(), so the queue alone sets the order: 1 and 2 arrive, the
  // first quit is refused, 3 still arrives, the second quit is agreed, and 4 stays undelivered.
  for (const uint32 what : {1u, 2u}) app.PostMessage(what);
  app.PostMessage(B_QUIT_REQUESTED);  // refused
  app.PostMessage(3u);
  app.PostMessage(B_QUIT_REQUESTED);
  app.PostMessage(4u);
  app.Run();
  EXPECT_EQ(app.received, (std::vector<uint32>{1, 2, 3}));
  EXPECT_EQ(app.asked, 2);
}

// A window that reports its end, made on the main thread like the program's.
class EndingWindow : public BWindow {
 public:
  explicit EndingWindow(std::atomic<int>* ended)
      : BWindow(BRect(10, 10, 49, 29), "ending", B_TITLED_WINDOW_LOOK, B_NORMAL_WINDOW_FEEL, 0),
        fEnded(ended) {}
  // The count goes up only after the sleep, so a Run() that returned without waiting for the
  // windows would leave it below 2 when the test reads it.
  ~EndingWindow() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a slow shut-down
    ++*fEnded;
  }

 private:
  std::atomic<int>* fEnded;
};

TEST_F(Application, QuitEndsTheWindowsAndRunReturnsOnlyAfterTheirThreads) {
  std::atomic<int> ended = 0;
  BApplication app("application/x-vnd.lumvex-test");
  // The test keeps no pointer to the windows: quitting has to destroy them, and their destructors
  // do the counting.
  for (int i = 0; i < 2; ++i) (new EndingWindow(&ended))->Show();
  app.PostMessage(B_QUIT_REQUESTED);
  app.Run();
  EXPECT_EQ(ended, 2);
}

// Titles set as the render thread sets them, hundreds a second: the display is given at
// most one every 100 ms, and the last one set, held back, still reaches it.
TEST_F(Application, TitlesReachTheDisplayAtMostTenTimesASecondAndTheNewestToo) {
  BApplication app("application/x-vnd.lumvex-test");
  BWindow* window =
      new BWindow(BRect(0, 0, 9, 9), "titled", B_TITLED_WINDOW_LOOK, B_NORMAL_WINDOW_FEEL, 0);
  const auto start = std::chrono::steady_clock::now();
  window->Show();
  std::thread setter([&] {
    // About a title a millisecond for one second, far more than the display may be given.
    for (int i = 0; std::chrono::steady_clock::now() - start < std::chrono::seconds(1); ++i) {
      window->SetTitle(std::to_string(i).c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    window->SetTitle("newest");
  });
  setter.join();
  // Title and count are read under one hold of the window's lock, so that they belong to the same
  // moment.
  const auto given = [&](uint64_t* count) {
    window->Lock();
    const bool newest = WindowAccess::TitleGiven(*window) == "newest";
    *count = WindowAccess::TitlesGiven(*window);
    window->Unlock();
    return newest;
  };
  uint64_t count = 0;
  bool newest = false;
  // The title held back arrives some time after the setter ends, so it is polled for. The 20
  // seconds, counted from the start, only bound a failing run.
  while (!(newest = given(&count)) &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(newest) << "the newest title never reached the display";
  // The limit grows with the time measured, so a slow machine does not fail it: 1100 ms allow 11 +
  // 2 = 13 titles. The time is taken after the count, which can only make the limit looser.
  EXPECT_LE(count, static_cast<uint64_t>(took.count() / 100 + 2))
      << "titles in " << took.count() << " ms";
  // Without a lower limit, a window that gave the display nothing but the last title would pass.
  EXPECT_GE(count, 2u);
  app.PostMessage(B_QUIT_REQUESTED);
  app.Run();
}

TEST_F(Application, AWindowThatRefusesKeepsTheApplicationRunning) {
  class Refusing : public BWindow {
   public:
    Refusing()
        : BWindow(BRect(0, 0, 9, 9), "refusing", B_TITLED_WINDOW_LOOK, B_NORMAL_WINDOW_FEEL, 0) {}
    // The first request is refused (1 > 1) and the second agreed (2 > 1).
    bool QuitRequested() override { return ++fAsked > 1; }

   private:
    int fAsked = 0;
  };
  BApplication app("application/x-vnd.lumvex-test");
  BWindow* window = new Refusing;
  window->Show();
  app.PostMessage(B_QUIT_REQUESTED);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    window->PostMessage(B_QUIT_REQUESTED);  // agreed this time
  });
  app.Run();
  // A std::thread destroyed while still joinable ends the program, and this one uses the test's
  // locals by reference.
  closer.join();
}

// The display variables set as `settings` says ("NAME=value", or "NAME" for unset) while
// it lives, and as they were after.
class Environment {
 public:
  explicit Environment(std::vector<std::string> settings) {
    // All four are cleared before any setting is applied, so the session that the tests run in
    // cannot sway the choice. Only these four are put back: a setting of another name would
    // outlive the object.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "KIT_DISPLAY"}) {
      const char* value = std::getenv(name);
      // The value is copied before unsetenv(), after which the pointer from getenv() may no longer
      // hold. The optional tells a variable that was unset from one that was set but empty.
      fKept.push_back({name, value != nullptr ? std::optional<std::string>(value) : std::nullopt});
      unsetenv(name);
    }
    for (const std::string& setting : settings) {
      const size_t equals = setting.find('=');
      setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
    }
  }
  ~Environment() {
    for (const auto& [name, value] : fKept) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> fKept;
};

// What the kit says of the display before it opens it: the kind the program names, and
// the capabilities it asks of it (a terminal holds standard output and handles its own
// hang-up), from the same table that the choice walks.
TEST(DisplayChoice, PredictsTheKindAndCapabilitiesOfWhatItOpens) {
  struct Case {
    std::vector<std::string> settings;
    const char* kind;
    bool holdsStandardOutput;
  };
  // The third and fourth cases set two variables to show which wins: SDL_VIDEODRIVER over DISPLAY,
  // and KIT_DISPLAY over DISPLAY. An unknown backend name gives an empty kind and does not fall
  // back to the DISPLAY that is set.
  for (const Case& c : {Case{{"DISPLAY=:9"}, "x11", false},
                        Case{{"WAYLAND_DISPLAY=wayland-9"}, "wayland", false},
                        Case{{"DISPLAY=:9", "SDL_VIDEODRIVER=dummy"}, "dummy", false},
                        Case{{"KIT_DISPLAY=terminal", "DISPLAY=:9"}, "terminal", true},
                        Case{{"KIT_DISPLAY=bogus", "DISPLAY=:9"}, "", false}}) {
    // Made anew for each case, so no case sees the variables of the one before.
    Environment environment(c.settings);
    SCOPED_TRACE(c.settings.front());
    EXPECT_EQ(lumvex::kit::DisplayKindBeingOpened(), c.kind);
    const lumvex::kit::DisplayCapabilities can = lumvex::kit::CapabilitiesBeingOpened();
    EXPECT_EQ(can.holdsStandardOutput, c.holdsStandardOutput);
    // The terminal differs from the other kinds in all three capabilities, so one flag in the
    // table gives the three expectations.
    EXPECT_EQ(can.hangupQuits, !c.holdsStandardOutput);
    EXPECT_EQ(can.keepsSize != nullptr, c.holdsStandardOutput);
  }
}

TEST(DisplayChoice, OpensTheBackendNamedAndNamesEveryBackendForAWrongName) {
  {
    // The inner scope closes the display and then puts the variables back before the second
    // environment is made.
    Environment environment({"KIT_DISPLAY=sdl", "SDL_VIDEODRIVER=dummy"});
    std::string error;
    const auto display = lumvex::kit::OpenDisplay(&error);
    ASSERT_NE(display, nullptr) << error;
    // The name is that of the SDL driver in use, not "sdl", the backend that was asked for.
    EXPECT_EQ(display->Name(), "dummy");
    EXPECT_TRUE(display->Capabilities().hangupQuits);
    EXPECT_FALSE(display->Capabilities().holdsStandardOutput);
  }
  Environment environment({"KIT_DISPLAY=bogus\x1b"});
  std::string error;
  EXPECT_EQ(lumvex::kit::OpenDisplay(&error), nullptr);
  // The name set ends in an escape byte, and the message must quote it without that byte: printed
  // to a terminal, it could begin a control sequence.
  EXPECT_EQ(error,
            "KIT_DISPLAY names no display backend: \"bogus\" (known: sdl, wayland, terminal)");
}

}  // namespace
