// lumvex as the user meets it, on a private Xvfb server: where its window opens, what its
// title says, which pixels it shows, and how it ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <thread>

#include "subprocess.h"
#include "xserver.h"

namespace lumvex::test {
namespace {

using namespace std::chrono_literals;

constexpr int kFrameWidth = 200, kFrameHeight = 100;
constexpr int kFrameBytes = kFrameWidth * kFrameHeight * 4;
const std::regex kRateTitle("^[0-9]+ fps$");

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Polls `done` every 10 ms until it holds or `timeout` has passed.
bool WaitFor(const std::function<bool()>& done, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The source pixel of destination pixel `d` of `to` pixels scaled from `from`: the one
// whose span holds d's centre.
int SourceOf(int d, int from, int to) {
  return static_cast<int>(std::floor((d + 0.5) * from / to));
}

// The 200 x 100 picture that `shot` is a nearest-neighbour enlargement of, or nothing when
// it is none: each frame pixel is read where it lands, and the enlargement of the result
// must give back every pixel of the shot.
std::optional<Picture> Unscale(const Picture& shot) {
  if (shot.width < kFrameWidth || shot.height < kFrameHeight) return std::nullopt;
  Picture frame{kFrameWidth, kFrameHeight, std::vector<uint32_t>(kFrameWidth * kFrameHeight)};
  for (int y = shot.height - 1; y >= 0; --y) {
    for (int x = shot.width - 1; x >= 0; --x) {
      frame.pixels[SourceOf(y, kFrameHeight, shot.height) * kFrameWidth +
                   SourceOf(x, kFrameWidth, shot.width)] = shot.pixels[y * shot.width + x];
    }
  }
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      if (shot.pixels[y * shot.width + x] !=
          frame.pixels[SourceOf(y, kFrameHeight, shot.height) * kFrameWidth +
                       SourceOf(x, kFrameWidth, shot.width)]) {
        return std::nullopt;
      }
    }
  }
  return frame;
}

bool SameFrame(const Picture& frame, const char* bgra) {
  for (size_t i = 0; i < frame.pixels.size(); ++i) {
    const auto* p = reinterpret_cast<const uint8_t*>(bgra + 4 * i);
    if (frame.pixels[i] != (uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0])) return false;
  }
  return true;
}

// Frames of the fly-through as lumvex-frames renders them, each rendered once and only
// when asked for.
class Frames {
 public:
  // The first frame of first ... last that `frame` shows.
  std::optional<int64_t> Find(const Picture& frame, int64_t first, int64_t last) {
    for (int64_t n = first; n <= last; ++n) {
      const std::string* bytes = Get(n, last);
      if (bytes == nullptr) return std::nullopt;
      if (SameFrame(frame, bytes->data())) return n;
    }
    return std::nullopt;
  }

 private:
  // Frame n, rendering it with those after it up to `last`, at most 32 at a time.
  const std::string* Get(int64_t n, int64_t last) {
    if (const auto it = fFrames.find(n); it != fFrames.end()) return &it->second;
    int64_t count = 1;
    while (count < 32 && n + count <= last && !fFrames.contains(n + count)) ++count;
    const std::string path = "/tmp/lumvex-window-test-" + std::to_string(getpid()) + ".bgra";
    const ProcessResult r = RunProcess({LUMVEX_FRAMES, "--first", std::to_string(n), "--count",
                                        std::to_string(count), "--output", path});
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    std::remove(path.c_str());
    if (r.status != 0 || bytes.size() != static_cast<size_t>(count) * kFrameBytes) return nullptr;
    for (int64_t i = 0; i < count; ++i) fFrames[n + i] = bytes.substr(i * kFrameBytes, kFrameBytes);
    return &fFrames[n];
  }

  std::map<int64_t, std::string> fFrames;
};

// What the window showed at one moment: the frame-sized picture behind it, and the frames
// it may be.
struct Sighting {
  Picture frame;
  int64_t first, last;
};

// One run of lumvex on a server of its own.
class Window : public ::testing::Test {
 public:
  // What the desktop does when the user closes the window.
  void SendClose() { ASSERT_EQ(Run({XCLOSE, fServer.Name(), std::to_string(fWindow)}), 0); }
  void Signal(int signal) { fProgram->Signal(signal); }

 protected:
  void SetUp() override {
    ASSERT_FALSE(fServer.Name().empty()) << "Xvfb did not start";
    ASSERT_TRUE(fClient.Connected());
    fStart = Clock::now();
    fProgram.emplace(std::vector<std::string>{LUMVEX},
                     std::vector<std::string>{"DISPLAY=" + fServer.Name(), "WAYLAND_DISPLAY",
                                              "SDL_VIDEODRIVER"});
    ASSERT_TRUE(WaitFor([&] { return (fWindow = fClient.WindowOf(fProgram->Pid())) != 0; }, 5s))
        << "no window; standard error: " << fProgram->Err();
    fShown = Clock::now();
  }

  bool TitleShowsRate() { return std::regex_match(fClient.TitleOf(fWindow), kRateTitle); }

  // Freezes the program for a moment and takes what its window shows, or nothing if that
  // is no 200 x 100 picture scaled to the window (or a blank one). The frame shown lies
  // below the count that the title's average rate and the time since the start give, with
  // room for a rate still climbing; and above `notBefore`, a frame shown earlier, or when
  // there is none, above the count that the rate gives for the time since the window
  // appeared, less a margin for a title a little older than the picture.
  std::optional<Sighting> Sight(std::optional<int64_t> notBefore) {
    fProgram->Signal(SIGSTOP);
    const double upTo = Seconds(Clock::now() - fStart);
    const double atLeast = Seconds(Clock::now() - fShown) - 0.1;
    const double rate = std::atof(fClient.TitleOf(fWindow).c_str());
    const std::optional<Picture> frame = Unscale(fClient.Capture(fWindow));
    fProgram->Signal(SIGCONT);
    if (!frame ||
        std::ranges::count(frame->pixels, frame->pixels[0]) == kFrameWidth * kFrameHeight) {
      return std::nullopt;
    }
    const int64_t first =
        notBefore.value_or(std::max<int64_t>(0, std::llround(0.9 * rate * atLeast) - 16));
    return Sighting{*frame, first, std::llround(1.1 * (rate + 1) * upTo) + 32};
  }

  std::optional<int64_t> Identify(const Sighting& s) {
    return fFrames.Find(s.frame, s.first, s.last);
  }

  int Run(std::vector<std::string> argv) {
    Child tool(argv, {"DISPLAY=" + fServer.Name()});
    return tool.Wait(10s).value_or(-1);
  }

  XServer fServer;
  XClient fClient{fServer.Name()};
  Frames fFrames;
  Clock::time_point fStart, fShown;
  std::optional<Child> fProgram;
  unsigned long fWindow = 0;
};

TEST_F(Window, OpensAt100By100With201By101ContentAndARateTitle) {
  EXPECT_EQ(fClient.GeometryOf(fWindow), (Geometry{100, 100, 201, 101}));
  EXPECT_TRUE(WaitFor([&] { return TitleShowsRate(); }, 2s - (fShown - fStart)))
      << "title: " << fClient.TitleOf(fWindow);
}

TEST_F(Window, ShowsOneFrameScaledToTheWindowAtAnySize) {
  ASSERT_TRUE(WaitFor([&] { return TitleShowsRate(); }, 2s));
  std::this_thread::sleep_for(500ms);  // past the first titles' wild rates
  const std::optional<Sighting> atFirst = Sight(std::nullopt);
  ASSERT_TRUE(atFirst) << "no frame-sized picture scaled to 201 x 101";
  const std::optional<int64_t> first = Identify(*atFirst);
  EXPECT_TRUE(first) << "no frame of the fly-through at 201 x 101";

  ASSERT_EQ(Run({"xdotool", "windowsize", std::to_string(fWindow), "320", "180"}), 0);
  // Until the window's new size has been drawn: earlier pictures can be blank or stale.
  EXPECT_TRUE(WaitFor(
      [&] {
        if (fClient.GeometryOf(fWindow) != Geometry{100, 100, 320, 180}) return false;
        const std::optional<Sighting> resized = Sight(first.value_or(0));
        return resized && Identify(*resized);
      },
      30s))
      << "no frame of the fly-through at 320 x 180";
}

struct Ending {
  const char* name;
  std::function<void(Window&)> act;
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class WindowEnds : public Window, public ::testing::WithParamInterface<Ending> {};

TEST_P(WindowEnds, WithStatusZeroAndNothingPrinted) {
  ASSERT_TRUE(WaitFor([&] { return TitleShowsRate(); }, 2s));
  GetParam().act(*this);
  EXPECT_EQ(fProgram->Wait(2s), 0);
  EXPECT_EQ(fProgram->Out(), "");
  EXPECT_EQ(fProgram->Err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    , WindowEnds,
    ::testing::Values(Ending{"OnACloseRequestFromTheDesktop", [](Window& w) { w.SendClose(); }},
                      Ending{"OnSigint", [](Window& w) { w.Signal(SIGINT); }},
                      Ending{"OnSigterm", [](Window& w) { w.Signal(SIGTERM); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NoDisplay, EndsWithStatusOneAndOneLineSayingSo) {
  Child program({LUMVEX}, {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"});
  EXPECT_EQ(program.Wait(1s), 1);
  const std::string err = program.Err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("display"), std::string::npos) << err;
  EXPECT_EQ(program.Out(), "");
}

}  // namespace
}  // namespace lumvex::test
