// lumvex as a native Wayland client of a weston of the test's own: its headless backend,
// which has no input devices (no seat), or its X11 backend inside the test's own Xvfb,
// whose output is an X window the test can look at.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "counts.h"
#include "load.h"
#include "session.h"
#include "sway.h"
#include "weston.h"

namespace lumvex::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartsWithin = 10s;
// The narrowest content area under a title bar that libdecor draws: room for "9999 fps".
constexpr int kTitleBarWidth = 290;
#ifdef LUMVEX_SANITIZED
// ThreadSanitizer's own end of the process (_exit) takes seconds after the line is out.
constexpr auto kEndsWithinAfterLoss = 5s;
#else
constexpr auto kEndsWithinAfterLoss = 1s;
#endif


// Requests that WAYLAND_DEBUG=1 shows the client send: lines holding "-> ", then an object
// of `interface`, then `request`.
int Count(const std::string& debug, const std::string& interface, const std::string& request) {
  int count = 0;
  for (const std::string& line : Lines(debug)) {
    const size_t sent = line.find("-> " + interface + "@");
    if (sent != std::string::npos && line.find(request, sent) != std::string::npos) ++count;
  }
  return count;
}

// The rate of the newest "N fps" title the client set, or 0.
double NewestRate(const std::string& debug) {
  const std::string start = ".set_title(\"", end = " fps\")";
  double rate = 0;
  for (const std::string& line : Lines(debug)) {
    const size_t at = line.find(start);
    if (at == std::string::npos || !line.ends_with(end)) continue;
    const std::string digits =
        line.substr(at + start.size(), line.size() - end.size() - at - start.size());
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
      rate = std::stod(digits);
    }
  }
  return rate;
}

class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Weston::Installed()) GTEST_SKIP() << Weston::kMissing;
    ASSERT_TRUE(fWeston.WaitUntilReady(kStartsWithin)) << "weston did not start: " << fWeston.Log();
  }

  std::unique_ptr<Child> Start(const std::vector<std::string>& args = {},
                               const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{LUMVEX};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> all = fWeston.ClientEnv();
    all.insert(all.end(), env.begin(), env.end());
    return std::make_unique<Child>(argv, all);
  }

  Weston fWeston{"headless", "desktop-shell", "640x360"};
};

struct Signal {
  const char* name;
  int number;
};
void PrintTo(const Signal& s, std::ostream* out) { *out << s.name; }

class HeadlessSignal : public Headless, public ::testing::WithParamInterface<Signal> {};

// The compositor announces no seat: the program runs all the same, and ends as on X11.
TEST_P(HeadlessSignal, RunsWithoutASeatAndEndsWithStatusZero) {
  const auto program = Start();
  EXPECT_FALSE(program->Wait(1500ms)) << "ended early: " << program->Err();
  program->Signal(GetParam().number);
  EXPECT_EQ(WaitForEnd(*program, 2s).status, 0);
  EXPECT_EQ(program->Out(), "");
  EXPECT_TRUE(SaidBesidesDecorations(*program).empty()) << program->Err();
}

INSTANTIATE_TEST_SUITE_P(, HeadlessSignal,
                         ::testing::Values(Signal{"Sigint", SIGINT}, Signal{"Sigterm", SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// The title as the compositor gets it, and what a picture costs: a buffer, a frame
// callback and a commit, but no round trip to the compositor.
// Counted over the first 20 pictures and a title, however long a loaded machine takes.
TEST_F(Headless, SetsTheRateTitleWithoutARoundTripAPicture) {
  const auto program = Start({}, {"WAYLAND_DEBUG=1"});
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string debug = program->Err();
        return Count(debug, "wl_surface", ".commit()") >= 20 && NewestRate(debug) > 0;
      },
      30s))
      << "no rate title and 20 pictures in 30 s";
  program->Signal(SIGTERM);
  ASSERT_EQ(WaitForEnd(*program, 2s).status, 0);
  const std::string debug = program->Err();
  // Round trips at the start collect the compositor's globals; none follows a picture.
  const size_t firstPicture = debug.find(".attach(");
  ASSERT_NE(firstPicture, std::string::npos);
  EXPECT_EQ(Count(debug.substr(firstPicture), "wl_display", ".sync("), 0);
}

TEST_F(Headless, EndsWithStatusOneAndOneLineWhenTheCompositorGoes) {
  const auto program = Start();
  ASSERT_FALSE(program->Wait(1s)) << program->Err();
  fWeston.Kill();
  EXPECT_TRUE(WaitAllowingForLoad([&] { return !SaidBesidesDecorations(*program).empty(); }, 1s))
      << "no line within 1 s (as stretched by the load)";
  EXPECT_EQ(WaitForEnd(*program, kEndsWithinAfterLoss).status, 1);
  const std::vector<std::string> said = SaidBesidesDecorations(*program);
  ASSERT_EQ(said.size(), 1u) << program->Err();
  EXPECT_NE(said[0].find("lost the connection to the Wayland compositor lumvex-test-"),
            std::string::npos)
      << said[0];
  EXPECT_EQ(program->Out(), "");
}

// As on X11, the report's total line is written before that end.
TEST_F(Headless, WritesTheTotalLineWhenTheCompositorGoesUnderReport) {
  const auto program = Start({"--report"});
  ASSERT_FALSE(program->Wait(1s)) << program->Err();
  fWeston.Kill();
  EXPECT_EQ(WaitForEnd(*program, kEndsWithinAfterLoss).status, 1);
  EXPECT_EQ(SaidBesidesDecorations(*program).size(), 1u) << program->Err();
  const Report report = ParseReport(program->Out());
  EXPECT_TRUE(report.total) << program->Out();
  EXPECT_TRUE(report.shown) << program->Out();
  EXPECT_TRUE(report.others.empty()) << program->Out();
}

// The present modes on weston's headless output, which offers wp_presentation. Its repaints
// come about 26 ms apart (38.6 a second, measured): each waits for a 16 ms timer before it
// counts as presented, and the next starts weston's repaint window (7 ms) before the end of
// a 60 Hz refresh after that.
struct Presenting {
  const char* name;
  // Whether the program commits only after the frame callback (no picture is discarded
  // then; mailbox still replaces frames before they are committed), and whether every
  // frame is committed.
  bool paced, everyFrame;
};
void PrintTo(const Presenting& p, std::ostream* out) { *out << p.name; }

// No more than one picture at each of the output's repaints, with room for a repaint that
// comes sooner; and no fewer, over a run, than a quarter of them, on a machine that gives
// the compositor and the program the cores they ask for (the floor comes down with the
// load measured during the run).
constexpr double kMostRepaints = 45, kFewestRepaints = 10;
// Frames the report counts that the compositor has not presented yet when the run ends:
// one waiting for the display, one committed before its repaint, one repainted but not yet
// presented.
constexpr int64_t kOnTheirWay = 3;

class HeadlessPresentModes : public Headless, public ::testing::WithParamInterface<Presenting> {};

// The shown line counts the pictures that the compositor's feedback says it presented and
// discarded: in fifo every frame is presented, at the output's pace, and in immediate mode
// every frame is presented or discarded. In every mode each frame is shown, discarded or
// still on its way.
TEST_P(HeadlessPresentModes, CountPresentedPicturesAsTheModeSays) {
  const auto program = Start({"--report", "--duration", "3", "--present-mode", GetParam().name});
  const LoadProbe load;
  ASSERT_EQ(program->Wait(30s), 0) << program->Err();
  const double stretch = load.Stretch();
  const Report report = ParseReport(program->Out());
  ASSERT_TRUE(report.total && report.shown) << program->Out();
  EXPECT_TRUE(report.others.empty()) << program->Out();
  const ReportLine& frames = report.total->counts;
  const ReportShown& shown = *report.shown;
  EXPECT_EQ(shown.clock, "presentation feedback");
  EXPECT_GT(shown.counts.frames, 0) << program->Out();
  EXPECT_TRUE(shown.medianMs && shown.percentile99Ms) << program->Out();
  // Paced, every frame is shown but the one that the window's first resize, to a title
  // bar's width, made stale.
  const bool showsEvery = GetParam().paced && GetParam().everyFrame;
  EXPECT_TRUE(
      CountsAddUp(report, {.onTheirWay = kOnTheirWay,
                           .mostDiscarded = showsEvery ? std::optional<int64_t>(1) : std::nullopt,
                           .mostShownPerSecond = kMostRepaints}))
      << program->Out();
  if (showsEvery) {
    EXPECT_GE(frames.rate, kFewestRepaints / stretch)
        << program->Out() << "the load stretched the run " << stretch << " times";
    EXPECT_LE(frames.rate, kMostRepaints) << program->Out();
  }
}

INSTANTIATE_TEST_SUITE_P(, HeadlessPresentModes,
                         ::testing::Values(Presenting{"mailbox", true, false},
                                           Presenting{"fifo", true, true},
                                           Presenting{"immediate", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// How the program is told to end, and the status it ends with.
struct Ending {
  const char* name;
  void (*act)(Child& program, Weston& weston);
  int status;
};
struct WaitingEnd {
  const char* mode;
  Ending ending;
};
void PrintTo(const WaitingEnd& e, std::ostream* out) { *out << e.mode << e.ending.name; }

const Ending kEndings[] = {
    {"OnSigterm", [](Child& program, Weston&) { program.Signal(SIGTERM); }, 0},
    {"WhenTheCompositorGoes", [](Child&, Weston& weston) { weston.Kill(); }, 1},
    // The compositor keeps the buffers it has: the display takes no frame, and the render
    // thread waits for it.
    {"OnSigtermWhenTheCompositorHasStopped",
     [](Child& program, Weston& weston) {
       weston.Freeze();
       std::this_thread::sleep_for(200ms);
       program.Signal(SIGTERM);
     },
     0},
};

std::vector<WaitingEnd> WaitingEnds() {
  std::vector<WaitingEnd> ends;
  for (const char* mode : {"fifo", "immediate"}) {
    for (const Ending& ending : kEndings) ends.push_back({mode, ending});
  }
  return ends;
}

class HeadlessWaitingRenderThread : public Headless,
                                    public ::testing::WithParamInterface<WaitingEnd> {};

// Told to end, the program takes well under a second; the bound only catches one that does
// not end at all.
TEST_P(HeadlessWaitingRenderThread, NeverKeepsTheProgramFromEnding) {
  const auto program = Start({"--present-mode", GetParam().mode});
  ASSERT_FALSE(program->Wait(1500ms)) << program->Err();
  const Clock::time_point told = Clock::now();
  GetParam().ending.act(*program, fWeston);
  const std::optional<int> status = program->Wait(5s);
  const double took = Seconds(Clock::now() - told);
  fWeston.Thaw();
  EXPECT_EQ(status, std::optional<int>(GetParam().ending.status))
      << "ended with that status (nothing: still running) after " << took << " s; "
      << program->Err();
}

INSTANTIATE_TEST_SUITE_P(, HeadlessWaitingRenderThread, ::testing::ValuesIn(WaitingEnds()),
                         [](const auto& info) {
                           return std::string(info.param.mode) + info.param.ending.name;
                         });

struct HandedSocket {
  const char* name;
  const char* value;
  const char* fault;
};
void PrintTo(const HandedSocket& h, std::ostream* out) { *out << h.name; }

class BadSocket : public Headless, public ::testing::WithParamInterface<HandedSocket> {};

// A connection handed over in WAYLAND_SOCKET (which libwayland takes over WAYLAND_DISPLAY)
// that is none: one line that names the variable, its value and the fault; status 1.
TEST_P(BadSocket, EndsWithStatusOneAndOneLineNamingIt) {
  const HandedSocket& h = GetParam();
  const auto program = Start({}, {std::string("WAYLAND_SOCKET=") + h.value});
  ASSERT_EQ(program->Wait(5s), 1) << program->Err();
  const std::vector<std::string> said = Lines(program->Err());
  ASSERT_EQ(said.size(), 1u) << program->Err();
  EXPECT_NE(said[0].find(std::string("WAYLAND_SOCKET=") + h.value + " "), std::string::npos)
      << said[0];
  EXPECT_NE(said[0].find(h.fault), std::string::npos) << said[0];
  EXPECT_EQ(program->Out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    , BadSocket,
    ::testing::Values(HandedSocket{"NotANumber", "abc", "names no file descriptor"},
                      HandedSocket{"Empty", "", "names no file descriptor"},
                      HandedSocket{"AClosedDescriptor", "999", "(Bad file descriptor)"},
                      HandedSocket{"StandardErrorAFile", "2", "is no socket"},
                      HandedSocket{"StandardInputNull", "0", "is no socket"}),
    [](const auto& info) { return std::string(info.param.name); });

struct PluginFolders {
  const char* name;
  // LIBDECOR_PLUGIN_DIR, with EMPTY and MISSING standing for folders of the test's own.
  std::string value;
  // Whether libdecor may find a plugin there: this build's plugin folder is listed.
  bool listsThePlugins;
};
void PrintTo(const PluginFolders& f, std::ostream* out) { *out << f.name; }

class DecorationPlugins : public Headless, public ::testing::WithParamInterface<PluginFolders> {};

// Where libdecor looks for plugins decides, as for libdecor itself, whether it draws the
// title bar: without a plugin there, the display's one line is all that is said.
TEST_P(DecorationPlugins, AreLookedForWhereLibdecorLooks) {
  char folder[] = "/tmp/lumvex-plugins-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string empty = std::string(folder) + "/empty";
  std::filesystem::create_directory(empty);
  std::string value = GetParam().value;
  for (const auto& [name, path] : {std::pair{"EMPTY", empty}, {"MISSING", empty + "-not"}}) {
    if (const size_t at = value.find(name); at != std::string::npos) {
      value.replace(at, std::strlen(name), path);
    }
  }
  const auto program = Start({"--duration", "1"}, {"LIBDECOR_PLUGIN_DIR=" + value});
  const std::optional<int> status = program->Wait(5s);
  std::filesystem::remove_all(folder);
  ASSERT_EQ(status, 0) << program->Err();
  EXPECT_TRUE(SaidBesidesDecorations(*program).empty()) << program->Err();
  const bool plugin = std::filesystem::exists(LUMVEX_LIBDECOR_PLUGIN_DIR "/libdecor-cairo.so");
  const bool titleBar = GetParam().listsThePlugins && plugin;
  EXPECT_EQ(Lines(program->Err()).size(), titleBar ? 0u : 1u) << program->Err();
}

INSTANTIATE_TEST_SUITE_P(, DecorationPlugins,
                         ::testing::Values(PluginFolders{"AnEmptyFolder", "EMPTY", false},
                                           PluginFolders{"AMissingFolder", "MISSING", false},
                                           PluginFolders{"NoFolder", "", false},
                                           PluginFolders{"ThePluginsAfterAnEmptyFolder",
                                                         "EMPTY::" LUMVEX_LIBDECOR_PLUGIN_DIR,
                                                         true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Sizing {
  const char* name;
  const char* shell;
  std::vector<std::string> args;
  int width, height;
};
void PrintTo(const Sizing& s, std::ostream* out) { *out << s.name; }

class Sizes : public ::testing::TestWithParam<Sizing> {};

// The size the window takes, as the report's last line tells it: its own where the
// compositor leaves the choice to it, the compositor's where it lays the window out; and
// wide enough for its title where libdecor draws the title bar (weston draws none).
TEST_P(Sizes, TheWindowTakesTheSizeItIsGiven) {
  if (!Weston::Installed()) GTEST_SKIP() << Weston::kMissing;
  const Sizing& s = GetParam();
  Weston weston("headless", s.shell, "640x360");
  ASSERT_TRUE(weston.WaitUntilReady(kStartsWithin)) << weston.Log();
  // Long enough for a loaded machine's compositor to lay the window out.
  std::vector<std::string> argv{LUMVEX, "--report", "--duration", "2"};
  argv.insert(argv.end(), s.args.begin(), s.args.end());
  Child program(argv, weston.ClientEnv());
  ASSERT_EQ(program.Wait(5s), 0) << program.Err();
  const Report report = ParseReport(program.Out());
  ASSERT_TRUE(report.total) << program.Out();
  const bool titleBar = program.Err().find("has no title bar") == std::string::npos;
  EXPECT_EQ(report.total->width, titleBar ? std::max(s.width, kTitleBarWidth) : s.width);
  EXPECT_EQ(report.total->height, s.height);
  EXPECT_EQ(report.total->display, "wayland");
}

INSTANTIATE_TEST_SUITE_P(
    , Sizes,
    ::testing::Values(Sizing{"Default", "desktop-shell", {}, 201, 101},
                      Sizing{"Asked", "desktop-shell", {"--size", "320x180"}, 320, 180},
                      Sizing{"AskedNarrow", "desktop-shell", {"--size", "100x50"}, 100, 50},
                      Sizing{"FullScreen", "desktop-shell", {"--fullscreen"}, 640, 360},
                      Sizing{"LaidOutByTheCompositor", "kiosk-shell", {}, 640, 360}),
    [](const auto& info) { return std::string(info.param.name); });

// The picture as weston shows it in its X window: the kiosk shell gives the window the
// whole output, so the output is the frame scaled to the output's size.
class Output : public ::testing::TestWithParam<const char*> {};

TEST_P(Output, ShowsAFrameOfTheFlyThroughScaledToIt) {
  if (!Weston::Installed()) GTEST_SKIP() << Weston::kMissing;
  XServer server;
  ASSERT_FALSE(server.Name().empty()) << "Xvfb did not start";
  XClient client(server.Name());
  Weston weston("x11", "kiosk-shell", GetParam(), server.Name());
  ASSERT_TRUE(weston.WaitUntilReady(kStartsWithin)) << weston.Log();
  std::vector<std::string> env = weston.ClientEnv();
  env.push_back("WAYLAND_DEBUG=1");
  const Clock::time_point start = Clock::now();
  Child program({LUMVEX}, env);
  ASSERT_FALSE(program.Wait(1500ms)) << program.Err();
  program.Signal(SIGSTOP);
  // The compositor's X window shows the last picture once weston has drawn it.
  std::this_thread::sleep_for(200ms);
  const double seconds = Seconds(Clock::now() - start);
  const double rate = NewestRate(program.Err());
  const Picture shot = client.Capture(client.FirstWindow());
  program.Signal(SIGCONT);
  const std::optional<Picture> frame = Unscale(shot);
  ASSERT_TRUE(frame) << "no 200 x 100 picture scaled to " << shot.width << " x " << shot.height;
  const int64_t last = std::llround(1.1 * (rate + 1) * seconds) + 32;
  Frames frames;
  EXPECT_TRUE(frames.Find(shot, 0, last)) << "no frame of the first " << last;
  program.Signal(SIGINT);
  EXPECT_EQ(WaitForEnd(program, 2s).status, 0);
}

INSTANTIATE_TEST_SUITE_P(, Output, ::testing::Values("640x360", "333x167"),
                         [](const auto& info) { return std::string(info.param); });

// Where in `shot` a `width` x `height` nearest enlargement of a frame lies, as that picture,
// or nothing: a place that repeats the columns and rows such an enlargement repeats (a
// quick look at some of their pixels), checked whole.
std::optional<Picture> FindEnlargedFrame(const Picture& shot, int width, int height) {
  // Where the enlargement of `from` pixels to `to` repeats the pixel before.
  const auto repeats = [](int from, int to) {
    std::vector<int> at;
    for (int x = 1; x < to; ++x) {
      if ((2 * x + 1) * from / (2 * to) == (2 * x - 1) * from / (2 * to)) at.push_back(x);
    }
    return at;
  };
  const std::vector<int> columns = repeats(200, width), rows = repeats(100, height);
  const auto at = [&](int x, int y) { return shot.pixels[y * shot.width + x]; };
  for (int top = 0; top + height <= shot.height; ++top) {
    for (int left = 0; left + width <= shot.width; ++left) {
      bool like = true;
      for (auto c = columns.begin(); like && c != columns.end(); ++c) {
        for (int y = top; like && y < top + height; y += 16) {
          like = at(left + *c - 1, y) == at(left + *c, y);
        }
      }
      for (auto r = rows.begin(); like && r != rows.end(); ++r) {
        for (int x = left; like && x < left + width; x += 16) {
          like = at(x, top + *r - 1) == at(x, top + *r);
        }
      }
      if (!like) continue;
      Picture part{width, height, {}};
      for (int y = top; y < top + height; ++y) {
        const auto row = shot.pixels.begin() + y * shot.width + left;
        part.pixels.insert(part.pixels.end(), row, row + width);
      }
      if (Unscale(part)) return part;
    }
  }
  return std::nullopt;
}

struct ScaledOutput {
  const char* size;
  int scale;
  bool fullScreen;
};
void PrintTo(const ScaledOutput& o, std::ostream* out) { *out << o.size << " at " << o.scale; }

// On a headless output: the window's picture has the output's pixels, the frame enlarged
// by the nearest rule straight to them (at scale 2 not a picture of the logical size that
// the compositor enlarges, filtered), and opaque (the screenshot takes the fourth byte for
// alpha: a transparent window shows black). Full screen, the picture is the whole output.
class Screenshot : public ::testing::TestWithParam<ScaledOutput> {};

TEST_P(Screenshot, ShowsAFrameEnlargedToTheOutputsPixels) {
  if (!Weston::Installed()) GTEST_SKIP() << Weston::kMissing;
  const ScaledOutput& o = GetParam();
  Weston weston("headless", "desktop-shell", o.size, "",
                {"--scale=" + std::to_string(o.scale), "--debug"});
  ASSERT_TRUE(weston.WaitUntilReady(kStartsWithin)) << weston.Log();
  std::vector<std::string> env = weston.ClientEnv();
  env.push_back("WAYLAND_DEBUG=1");
  const Clock::time_point start = Clock::now();
  Child program({LUMVEX, o.fullScreen ? "--fullscreen" : "--report"}, env);
  const std::optional<int> early = program.Wait(1500ms);
  ASSERT_FALSE(early) << "ended with status " << *early << "; " << program.Err();
  const bool titleBar = program.Err().find("has no title bar") == std::string::npos;
  // The content area's pixels: the default 201 x 101, widened for libdecor's title.
  const int width = o.scale * (titleBar ? kTitleBarWidth : 201), height = o.scale * 101;
  Frames frames;
  std::optional<Picture> shot, picture;
  std::optional<int64_t> found;
  // A loaded machine's compositor may take a while to lay the window out at its scale.
  WaitFor(
      [&] {
        program.Signal(SIGSTOP);
        std::this_thread::sleep_for(200ms);
        const double seconds = Seconds(Clock::now() - start);
        const double rate = NewestRate(program.Err());
        shot = weston.Screenshot();
        program.Signal(SIGCONT);
        if (!shot) return false;
        picture = o.fullScreen ? shot : FindEnlargedFrame(*shot, width, height);
        if (!picture || !Unscale(*picture)) return false;
        found = frames.Find(*picture, 0, std::llround(1.1 * (rate + 1) * seconds) + 32);
        return found.has_value();
      },
      10s);
  ASSERT_TRUE(shot) << "no screenshot: " << weston.Log();
  const std::string logical =
      std::to_string(shot->width / o.scale) + "x" + std::to_string(shot->height / o.scale);
  EXPECT_EQ(logical, o.size) << "the output's pixels are not its size times its scale";
  EXPECT_TRUE(found) << "the output shows no frame enlarged to the window's "
                     << (o.fullScreen ? shot->width : width) << " x "
                     << (o.fullScreen ? shot->height : height) << " pixels";
  program.Signal(SIGINT);
  EXPECT_EQ(WaitForEnd(program, 2s).status, 0);
}

INSTANTIATE_TEST_SUITE_P(, Screenshot,
                         ::testing::Values(ScaledOutput{"320x160", 1, true},
                                           ScaledOutput{"320x160", 2, true},
                                           ScaledOutput{"333x167", 2, true},
                                           ScaledOutput{"400x200", 2, false}),
                         [](const auto& info) {
                           return std::string(info.param.size) + "AtScale" +
                                  std::to_string(info.param.scale) +
                                  (info.param.fullScreen ? "FullScreen" : "Windowed");
                         });

// About where the window's content area (as wide as its title bar needs, 101 high) lies in
// `shot`, or nothing: the place whose pixels repeat every column and the row that the
// frame enlarged to that size repeats. The decorations' border may lie over the content's
// edges: a few may differ.
std::optional<std::pair<int, int>> FindContent(const Picture& shot) {
  constexpr int kWidth = kTitleBarWidth, kHeight = 101;
  // The frame column (row) that column (row) x of `to` shows, by the nearest rule.
  const auto source = [](int x, int from, int to) { return (2 * x + 1) * from / (2 * to); };
  std::vector<int> columns;
  for (int x = 1; x < kWidth; ++x) {
    if (source(x, 200, kWidth) == source(x - 1, 200, kWidth)) columns.push_back(x);
  }
  int row = 1;
  while (source(row, 100, kHeight) != source(row - 1, 100, kHeight)) ++row;
  const auto at = [&](int x, int y) { return shot.pixels[y * shot.width + x]; };
  for (int top = 0; top + kHeight <= shot.height; ++top) {
    for (int left = 0; left + kWidth <= shot.width; ++left) {
      int misses = 0;
      for (auto c = columns.begin(); c != columns.end() && misses <= 4; ++c) {
        for (int y = top; y < top + kHeight && misses <= 4; y += 10) {
          misses += at(left + *c - 1, y) != at(left + *c, y);
        }
      }
      for (int x = left; x < left + kWidth && misses <= 4; ++x) {
        misses += at(x, top + row - 1) != at(x, top + row);
      }
      if (misses <= 4 && at(left + 50, top + 20) != at(left + 150, top + 80)) {
        return std::pair{left, top};
      }
    }
  }
  return std::nullopt;
}

// On a desktop shell with a pointer: the close button of the title bar that libdecor's
// plugin draws, at the title bar's right end above the content area.
TEST(Desktop, TheTitleBarsCloseButtonEndsTheProgramWithStatusZero) {
  if (!Weston::Installed()) GTEST_SKIP() << Weston::kMissing;
  XServer server;
  ASSERT_FALSE(server.Name().empty()) << "Xvfb did not start";
  XClient client(server.Name());
  Weston weston("x11", "desktop-shell", "640x360", server.Name());
  ASSERT_TRUE(weston.WaitUntilReady(kStartsWithin)) << weston.Log();
  Child program({LUMVEX}, weston.ClientEnv());
  ASSERT_FALSE(program.Wait(2s)) << program.Err();
  if (program.Err().find("has no title bar") != std::string::npos) {
    // No libdecor plugin for this build's architecture: the line said is the whole story.
    EXPECT_EQ(Lines(program.Err()).size(), 1u) << program.Err();
    return;
  }
  // The shell fades its whole output in from black once its helper client is up, which
  // on a loaded machine can be seconds after the window came: the output has to hold
  // still, with the program stopped, before the content's place is read from it. Should
  // the window have moved after that, a second look finds it again.
  const auto find = [&] {
    std::optional<std::pair<int, int>> content;
    WaitFor(
        [&] {
          program.Signal(SIGSTOP);
          std::this_thread::sleep_for(100ms);
          const Picture shot = client.Capture(client.FirstWindow());
          std::this_thread::sleep_for(100ms);
          const bool still = client.Capture(client.FirstWindow()).pixels == shot.pixels;
          program.Signal(SIGCONT);
          content = still ? FindContent(shot) : std::nullopt;
          return content.has_value();
        },
        10s);
    return content;
  };
  std::string clicks;
  std::optional<int> status;
  std::optional<std::pair<int, int>> clicked;
  for (int attempt = 0; attempt < 3 && !status; ++attempt) {
    const std::optional<std::pair<int, int>> content = find();
    ASSERT_TRUE(content) << "no window content on weston's output" << clicks;
    // A click on the button where it still is was not missed: the program ignored it.
    if (content == clicked) break;
    clicked = content;
    // The output is weston's X window at the screen's origin.
    const std::string x = std::to_string(content->first + kTitleBarWidth - 12);
    const std::string y = std::to_string(content->second - 12);
    clicks += " clicked at " + x + ", " + y + ";";
    Child click({"xdotool", "mousemove", x, y, "sleep", "0.2", "click", "1"},
                {"DISPLAY=" + server.Name()});
    EXPECT_EQ(click.Wait(5s), 0);
    status = WaitForEnd(program, 2s).status;
  }
  EXPECT_EQ(status, 0) << clicks << " " << program.Err();
  EXPECT_EQ(program.Out(), "");
  EXPECT_EQ(program.Err(), "");
}

struct WaylandKeyCase {
  const char* name;
  const char* key;  // xdotool's name
  bool closes;
  const char* layout = "us";
};

void PrintTo(const WaylandKeyCase& c, std::ostream* out) { *out << c.name; }

// The keys that end the terminal display close a native window too, as its close button
// does; other keys do nothing. weston's X11 backend hands the keys its X window gets to
// the surface its shell has given the keyboard, the newly mapped window, with the keymap
// of the X server's layout: in a French layout q is where a is in an American one, and
// the key that types q there closes the window, while the one that types a does not.
class WaylandKey : public ::testing::TestWithParam<WaylandKeyCase> {};

TEST_P(WaylandKey, EndsTheRunOnlyWhereItClosesTheWindow) {
  if (!Weston::Installed()) GTEST_SKIP() << Weston::kMissing;
  XServer server;
  ASSERT_FALSE(server.Name().empty()) << "Xvfb did not start";
  XClient client(server.Name());
  ASSERT_TRUE(client.Connected());
  Child layout({"setxkbmap", "-display", server.Name(), GetParam().layout}, {});
  ASSERT_EQ(layout.Wait(10s), 0) << layout.Err();
  Weston weston("x11", "desktop-shell", "640x360", server.Name());
  ASSERT_TRUE(weston.WaitUntilReady(kStartsWithin)) << weston.Log();
  std::vector<std::string> env = weston.ClientEnv();
  // The protocol's log says when the keyboard has entered the window.
  env.push_back("WAYLAND_DEBUG=1");
  Child program({LUMVEX, "--report"}, env);
  const auto entered = [&] {
    return std::ranges::any_of(Lines(program.Err()), [](const std::string& l) {
      return l.find("wl_keyboard@") != std::string::npos && l.find(".enter(") != std::string::npos;
    });
  };
  ASSERT_TRUE(WaitFor(entered, 10s)) << "the keyboard never entered the window";
  Child key({"xdotool", "key", "--window", std::to_string(client.FirstWindow()), GetParam().key},
            {"DISPLAY=" + server.Name()});
  EXPECT_EQ(key.Wait(10s), 0) << key.Err();
  if (GetParam().closes) {
    EXPECT_EQ(program.Wait(10s), 0) << "still running after " << GetParam().key;
  } else {
    EXPECT_FALSE(program.Wait(2s)) << "ended after " << GetParam().key;
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(10s), 0);
  }
  std::vector<std::string> said = SaidBesidesDecorations(program);
  std::erase_if(said, [](const std::string& l) { return l.starts_with("["); });
  EXPECT_TRUE(said.empty()) << program.Err().substr(0, 2000);
  const Report report = ParseReport(program.Out());
  ASSERT_TRUE(report.total) << program.Out();
  EXPECT_EQ(report.total->display, "wayland");
}

INSTANTIATE_TEST_SUITE_P(, WaylandKey,
                         ::testing::Values(WaylandKeyCase{"Escape", "Escape", true},
                                           WaylandKeyCase{"Q", "q", true},
                                           WaylandKeyCase{"ShiftQ", "shift+q", true},
                                           WaylandKeyCase{"W", "w", false},
                                           WaylandKeyCase{"QInAFrenchLayout", "q", true, "fr"},
                                           WaylandKeyCase{"AInAFrenchLayout", "a", false, "fr"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Frames on their way at the end at most: one in the window's store and, in immediate mode,
// the display's records of pictures committed since the compositor's last repaint (16).
constexpr int64_t kMostInFlight = 17;
// The pictures after which the window once stopped, waiting for feedback.
constexpr int64_t kOnceStoppedAfter = 16;
// The pictures of a run of 3 s at 60 a second that starts slowly, on a machine that gives
// sway and the program the cores they ask for. On a loaded one the run is made longer by
// the load measured before it, and the floor lower by the load measured during it, but
// it stays above the pictures after which the window once stopped.
constexpr double kPicturesOfARun = 60;

class UnansweredFeedback : public ::testing::TestWithParam<const char*> {};

// Pictures go on, paced by frame callbacks, although no feedback ever says one was
// presented; from a second on they are timed by frame callbacks, and the shown line says
// so. Each picture shown is a new frame: far more than the 16 that once stopped the window.
TEST_P(UnansweredFeedback, TimesByFrameCallbacksAndKeepsThePicturesComing) {
  Sway sway;
  if (const std::string missing = sway.Missing(); !missing.empty()) GTEST_SKIP() << missing;
  const std::string socket = sway.Socket();
  ASSERT_FALSE(socket.empty()) << sway.Log();
  // Long enough for many more pictures than those however loaded the machine.
  const std::string duration = StretchedDuration(3, MeasureStretch());
  const auto program =
      sway.Start(socket, {"--report", "--duration", duration, "--present-mode", GetParam()});
  const LoadProbe load;
  ASSERT_EQ(program->Wait(60s), 0) << program->Err();
  const double stretch = load.Stretch();
  const Report report = ParseReport(program->Out());
  ASSERT_TRUE(report.total && report.shown) << program->Out();
  EXPECT_EQ(report.shown->clock, "frame callbacks") << program->Out();
  EXPECT_GT(report.shown->counts.frames, kOnceStoppedAfter) << program->Out();
  EXPECT_GE(static_cast<double>(report.shown->counts.frames), kPicturesOfARun / stretch)
      << program->Out() << "the load stretched the run " << stretch << " times";
  EXPECT_TRUE(CountsAddUp(report, {.onTheirWay = kMostInFlight})) << program->Out();
}

INSTANTIATE_TEST_SUITE_P(, UnansweredFeedback, ::testing::Values("mailbox", "fifo", "immediate"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace lumvex::test
