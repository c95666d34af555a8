// lumvex in a terminal, with no display to reach: a tmux pane of the test's own shows its
// window in coloured half blocks, its title, and how it hands the terminal back at the end.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "counts.h"
#include "load.h"
#include "session.h"
#include "tmux.h"

namespace lumvex::test {
namespace {

using namespace std::chrono_literals;

// The pane the program starts in: its 200 x 100 frame exactly, one cell two pixel rows.
constexpr int kColumns = 200, kRows = 50;
// Generous: on two busy cores, under a sanitizer, the program starts and draws slowly.
constexpr auto kShownWithin = 10s;
constexpr auto kRateWithin = 10s;
constexpr auto kFrameWithin = kFrameSeenWithin;
constexpr auto kEndsWithin = 5s;
// The status that only says the program failed: AddressSanitizer reports a crash signal
// itself and exits with a status of its own.
constexpr int kAnyFailure = -1;
#ifdef LUMVEX_SANITIZED
constexpr int kCrashStatus = kAnyFailure;
#else
constexpr int kCrashStatus = 128 + SIGSEGV;
#endif

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The pane's script, in the server's folder: the terminal's modes before and after the
// program, "before" and "after" printed around it, and in files its process id (the shell
// that writes it becomes the program), its standard error and its status. `env` changes
// the program's environment as Child's does: "NAME=value" sets, "NAME" removes. The pane
// then stays alive for the test to look at, since tmux may hide a dead pane's cursor.
// `output`, when given, is where the program's standard output goes instead of the pane.
std::string Script(const std::vector<std::string>& env, const std::string& first,
                   const std::vector<std::string>& args, const std::string& output) {
  std::string changes;
  for (const std::string& change : env) {
    changes += (change.find('=') == std::string::npos ? "-u " : "") + Quoted(change) + " ";
  }
  std::string arguments;
  for (const std::string& arg : args) {
    arguments += ' ';
    arguments += Quoted(arg);
  }
  return first + "stty -g > stty.before; echo before; env " + changes +
         "sh -c 'echo $$ > pid; exec \"$0\" \"$@\"' " + Quoted(LUMVEX) + arguments +
         (output.empty() ? "" : " > " + Quoted(output)) +
         " 2> err; s=$?; stty -g > stty.after; echo after; echo $s > status; exec sleep 600";
}

bool HasLine(const std::string& text, const std::string& line) {
  return std::ranges::count(Lines(text), line) > 0;
}

// The most memory that process `pid` has held, as /proc gives it.
long PeakMemoryKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

bool OneLine(const std::string& text) {
  return text.ends_with('\n') && std::ranges::count(text, '\n') == 1;
}

// Frames of the fly-through, rendered once for all the tests.
Frames& SharedFrames() {
  static Frames frames;
  return frames;
}

// Each kind of case prints as the name it gives its tests.
struct Size {
  int columns, rows;
  bool operator==(const Size&) const = default;
};

void PrintTo(const Size& size, std::ostream* out) { *out << size.columns << "x" << size.rows; }

// Changes to the program's environment.
struct Variant {
  const char* name;
  std::vector<std::string> env;
};

void PrintTo(const Variant& variant, std::ostream* out) { *out << variant.name; }

// One run of lumvex in a pane of its own.
class Terminal : public ::testing::Test {
 public:
  Tmux& Pane() { return *fPane; }
  // Never the test's own process group, as kill(0, ...) would be.
  void Signal(int signal) {
    if (const pid_t pid = Program(); pid > 0) kill(pid, signal);
  }

 protected:
  // `first`: shell commands to run before the script's own; `args`: the program's.
  void Start(const std::vector<std::string>& env, const std::string& first = "",
             const std::vector<std::string>& args = {}, const std::string& output = "") {
    fStart = Clock::now();
    fPane.emplace(kColumns, kRows, Script(env, first, args, output));
    ASSERT_TRUE(fPane->Started()) << "tmux did not start";
    fRecording.emplace(fPane->Folder() + "/recording");
  }

  // Starts the program and waits for its window: the pane on the alternate screen.
  void Show(const std::vector<std::string>& env, const std::string& first = "",
            const std::vector<std::string>& args = {}) {
    ASSERT_NO_FATAL_FAILURE(Start(env, first, args));
    ASSERT_TRUE(WaitFor([&] { return Program() > 0 && fPane->Format("#{alternate_on}") == "1"; },
                        kShownWithin))
        << "no window in the terminal; standard error: " << File("err");
  }

  std::string File(const std::string& name) {
    std::ifstream in(fPane->Folder() + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // 0 until the script has written the whole id.
  pid_t Program() {
    const std::string id = File("pid");
    return id.ends_with('\n') ? std::atoi(id.c_str()) : 0;
  }

  // Until the script has seen the program end and tmux has taken in all that both wrote.
  bool Ended(Clock::duration within = kEndsWithin) {
    if (!WaitFor([&] { return File("status").ends_with('\n'); }, within)) return false;
    Settled();
    return true;
  }

  std::optional<int> Status() {
    const std::string status = File("status");
    if (status.empty()) return std::nullopt;
    return std::atoi(status.c_str());
  }

  bool TitleShowsRate() { return IsRateTitle(fPane->Format("#{pane_title}")); }

  // The screen the script printed on, as it was before the program and untouched since;
  // the terminal's modes as they were.
  void ExpectTerminalGivenBack() {
    EXPECT_EQ(fPane->Format("#{alternate_on}"), "0");
    EXPECT_EQ(fPane->Format("#{cursor_flag}"), "1");
    const std::string shown = fPane->Capture();
    EXPECT_TRUE(HasLine(shown, "before")) << "the screen:\n" << shown;
    // Any colour still set would show as an escape before the line's text.
    EXPECT_TRUE(HasLine(shown, "after")) << "the screen:\n" << shown;
    EXPECT_NE(File("stty.before"), "");
    EXPECT_EQ(File("stty.after"), File("stty.before"));
  }

  // Every picture the program sent came whole, in a synchronized update of its own.
  void ExpectWholePictures() {
    const std::vector<std::string> outside = DrawingOutsideUpdates(File("recording"));
    EXPECT_TRUE(outside.empty()) << outside.size() << " faults, the first at "
                                 << (outside.empty() ? "" : outside.front());
  }

  // What the pane shows once tmux has taken in all that a stopped or ended program wrote:
  // two captures alike, a moment apart, and the recording read up to there.
  std::string Settled() {
    std::string shown = fPane->Capture();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(20ms);
      std::string again = fPane->Capture();
      if (again == shown) break;
      shown = std::move(again);
    }
    fRecording->Settle();
    return shown;
  }

  // Freezes the program and takes the frame of the fly-through that the pane shows at
  // `size`, or nothing when it shows none (drawn halfway, or not yet at that size). The
  // frame lies from `notBefore` on and below the count that the highest rate the title has
  // shown gives for the time the program has run, leaving out the time it was held
  // stopped, with room for a rate that climbs as the machine gets less busy. The program
  // stays frozen while the frame is looked for: under a sanitizer the frames to compare
  // with render no faster than the program draws, and would never catch up with it.
  // The search gives up at `deadline`.
  std::optional<int64_t> Sight(Size size, std::optional<int64_t> notBefore,
                               Clock::time_point deadline = Clock::time_point::max()) {
    const Clock::time_point stopped = Clock::now();
    Signal(SIGSTOP);
    WaitFor([&] { return StateOf(Program()) == 'T'; }, 2s);
    const double ran = Seconds(stopped - fStart - fHeld);
    fRate = std::max(fRate, std::atof(fPane->Format("#{pane_title}").c_str()));
    // Caught amid a picture, tmux shows no one frame (it does not hold a synchronized
    // update back from its captures); knowing that saves rendering every frame that it
    // might have been.
    const std::string shown = Settled();
    const std::optional<Picture> picture =
        fRecording->InUpdate() ? std::nullopt : DecodePicture(shown, size.columns, size.rows);
    std::optional<int64_t> found;
    if (picture) {
      found = SharedFrames().Find(*picture, notBefore.value_or(0),
                                  std::llround(2 * (fRate + 1) * ran) + 32, deadline);
    }
    Signal(SIGCONT);
    fHeld += Clock::now() - stopped;
    return found;
  }

  // A capture can catch the program amid a picture: the terminal takes one in about as fast
  // as the program writes them, and a later picture shows new above and old below. And
  // each time the program continues after a stop it draws its whole
  // picture afresh, as after a suspension. So after each try it runs for a pause of
  // changing length, up to long enough for a slow build to finish a whole picture, and the
  // next capture lands elsewhere in its cycle.
  std::optional<int64_t> WaitForFrameAt(Size size, std::optional<int64_t> notBefore) {
    const Clock::time_point deadline = Clock::now() + kFrameWithin;
    std::optional<int64_t> found;
    int tries = 0;
    WaitFor(
        [&] {
          if ((found = Sight(size, notBefore, deadline))) return true;
          std::this_thread::sleep_for(40ms * (1 + ++tries % 12));
          return false;
        },
        kFrameWithin);
    return found;
  }

  // What the program wrote between the script's "before" and "after": its report, given
  // the terminal back.
  Report ReportOnThePane() {
    std::vector<std::string> lines = Lines(fPane->Capture());
    std::erase(lines, "");
    const auto before = std::ranges::find(lines, "before");
    const auto after = std::ranges::find(lines, "after");
    EXPECT_TRUE(before < after) << fPane->Capture();
    std::string between;
    for (auto line = before + 1; line < after; ++line) {
      between += *line;
      between += '\n';
    }
    return ParseReport(between);
  }

  std::optional<Tmux> fPane;
  std::optional<Recording> fRecording;
  Clock::time_point fStart;
  // How long the program has been held stopped, and the highest rate its title has shown.
  Clock::duration fHeld{};
  double fRate = 0;
};

class TerminalChosen : public Terminal, public ::testing::WithParamInterface<Variant> {};

TEST_P(TerminalChosen, ShowsTheRateInThePaneTitle) {
  ASSERT_NO_FATAL_FAILURE(Show(GetParam().env));
  EXPECT_TRUE(WaitFor([&] { return TitleShowsRate(); }, kRateWithin))
      << "title: " << fPane->Format("#{pane_title}");
}

INSTANTIATE_TEST_SUITE_P(, TerminalChosen,
                         ::testing::Values(Variant{"WithoutADisplay", {}},
                                           Variant{"WhenAskedForThoughADisplayIsSet",
                                                   {"KIT_DISPLAY=terminal", "DISPLAY=:4242"}}),
                         ::testing::PrintToStringParamName());

class TerminalPicture : public Terminal, public ::testing::WithParamInterface<Size> {};

// At the start size, then at the pane's size once tmux resizes it.
TEST_P(TerminalPicture, IsAFrameOfTheFlyThroughScaledToThePane) {
  ASSERT_NO_FATAL_FAILURE(Show({}));
  ASSERT_TRUE(WaitFor([&] { return TitleShowsRate(); }, kRateWithin));
  // Past the first titles' wild rates, which would have the frames to compare with run into
  // the tens of thousands.
  std::this_thread::sleep_for(500ms);
  const std::optional<int64_t> first = WaitForFrameAt({kColumns, kRows}, std::nullopt);
  ASSERT_TRUE(first) << "no frame of the fly-through at 200 x 50 cells";
  const Size size = GetParam();
  if (size == Size{kColumns, kRows}) return;
  fPane->Resize(size.columns, size.rows);
  EXPECT_TRUE(WaitForFrameAt(size, first))
      << "no frame of the fly-through at " << size.columns << " x " << size.rows << " cells";
  // A key, not a signal: under ThreadSanitizer a SIGTERM soon after the SIGCONT that ends a
  // stop can be lost.
  fPane->SendKeys("q");
  ASSERT_TRUE(Ended()) << "no end of the program seen; standard error: " << File("err");
  ExpectWholePictures();
}

INSTANTIATE_TEST_SUITE_P(, TerminalPicture,
                         ::testing::Values(Size{kColumns, kRows}, Size{100, 30}, Size{250, 60}),
                         ::testing::PrintToStringParamName());

struct Ending {
  const char* name;
  std::function<void(Terminal&)> act;
  int status;
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

std::function<void(Terminal&)> Keys(const std::string& keys) {
  return [keys](Terminal& t) { t.Pane().SendKeys(keys); };
}

std::function<void(Terminal&)> Sends(int signal) {
  return [signal](Terminal& t) { t.Signal(signal); };
}

class TerminalEnds : public Terminal, public ::testing::WithParamInterface<Ending> {};

TEST_P(TerminalEnds, AndGivesTheTerminalBack) {
  ASSERT_NO_FATAL_FAILURE(Show({}));
  ASSERT_TRUE(WaitFor([&] { return TitleShowsRate(); }, kRateWithin));
  GetParam().act(*this);
  ASSERT_TRUE(Ended()) << "no end of the program seen; standard error: " << File("err");
  const int want = GetParam().status;
  if (want == kAnyFailure) {
    EXPECT_NE(Status().value_or(0), 0);
  } else {
    EXPECT_EQ(Status(), want);
  }
  ExpectTerminalGivenBack();
  ExpectWholePictures();
  if (want == 0) {
    EXPECT_EQ(File("err"), "");
  }
}

INSTANTIATE_TEST_SUITE_P(, TerminalEnds,
                         ::testing::Values(Ending{"OnQ", Keys("q"), 0},
                                           Ending{"OnEscape", Keys("Escape"), 0},
                                           Ending{"OnCtrlC", Keys("C-c"), 0},
                                           Ending{"OnSigterm", Sends(SIGTERM), 0},
                                           Ending{"OnSigint", Sends(SIGINT), 0},
                                           Ending{"OnSighup", Sends(SIGHUP), 128 + SIGHUP},
                                           Ending{"OnSigabrt", Sends(SIGABRT), 128 + SIGABRT},
                                           Ending{"OnSigsegv", Sends(SIGSEGV), kCrashStatus}),
                         ::testing::PrintToStringParamName());

// A terminal that stops reading (a stalled link; here tmux held stopped) while the program
// writes a picture: within milliseconds it is amid one that the terminal does not take.
// The signal's orderly end still comes within a second and a half, once the hand-back has
// been given up, with the usual status and the terminal's input modes back.
class TerminalStalled : public Terminal, public ::testing::WithParamInterface<Ending> {};

TEST_P(TerminalStalled, EndsWithinASecondAndAHalf) {
  ASSERT_NO_FATAL_FAILURE(Show({}));
  ASSERT_TRUE(WaitFor([&] { return TitleShowsRate(); }, kRateWithin));
  const pid_t program = Program(), server = fPane->Server();
  kill(server, SIGSTOP);
  // The terminal's buffer fills at once.
  std::this_thread::sleep_for(300ms);
  const Clock::time_point asked = Clock::now();
  GetParam().act(*this);
  const bool ended = WaitFor(
      [&] {
        const char state = StateOf(program);
        return state == 0 || state == 'Z';
      },
      1500ms);
  const double took = Seconds(Clock::now() - asked);
  kill(server, SIGCONT);
  EXPECT_TRUE(ended) << "still running " << took << " s after the signal";
  ASSERT_TRUE(Ended()) << "no end of the program seen; standard error: " << File("err");
  EXPECT_EQ(Status(), GetParam().status);
  EXPECT_EQ(File("stty.after"), File("stty.before"));
  // What the terminal took once it read again: part of a picture, and no hand-back.
  EXPECT_TRUE(fRecording->InUpdate());
}

INSTANTIATE_TEST_SUITE_P(, TerminalStalled,
                         ::testing::Values(Ending{"OnSigterm", Sends(SIGTERM), 0},
                                           Ending{"OnSigint", Sends(SIGINT), 0},
                                           Ending{"OnSighup", Sends(SIGHUP), 128 + SIGHUP}),
                         ::testing::PrintToStringParamName());

// Pictures that the terminal does not take, while keys still come, as over a stalled link:
// here the program's standard output is a terminal that stops reading once the pictures
// have begun, and keys come from the pane, line by line, since only the pictures'
// terminal is set raw. q still ends the program at once; the hand-back is given up after a
// second.
TEST_F(Terminal, ClosesOnQWhileItsPicturesAreNotTaken) {
  StalledTerminal pictures(kColumns, kRows);
  ASSERT_FALSE(pictures.Path().empty());
  ASSERT_NO_FATAL_FAILURE(Start({}, "", {}, pictures.Path()));
  ASSERT_TRUE(pictures.ReadUntil("\033[?2026h", kShownWithin))
      << "no picture begun; standard error: " << File("err");
  // Its buffer fills at once.
  std::this_thread::sleep_for(300ms);
  fPane->SendKeys("q");
  fPane->SendKeys("Enter");
  EXPECT_TRUE(WaitFor([&] { return File("status").ends_with('\n'); }, 1500ms))
      << "no end within 1.5 s of q; standard error: " << File("err");
  EXPECT_EQ(Status(), 0);
}

// A terminal of 10,000 x 5,000 cells, as big as tmux makes one: the picture covers a part
// of it of bounded size, so the program stays small and keys are still acted on at once.
TEST_F(Terminal, TooBigForAWholePictureStaysResponsive) {
  ASSERT_NO_FATAL_FAILURE(Show({}));
  ASSERT_TRUE(WaitFor([&] { return TitleShowsRate(); }, kRateWithin));
  fPane->Resize(10000, 5000);
  // Long enough to draw at that size: the window follows the terminal's size.
  std::this_thread::sleep_for(2s);
  const long peak = PeakMemoryKb(Program());
  fPane->SendKeys("q");
  // Not Ended(): a capture of so big a pane takes long.
  ASSERT_TRUE(WaitFor([&] { return File("status").ends_with('\n'); }, 1500ms))
      << "no end within 1.5 s of q; standard error: " << File("err");
  EXPECT_EQ(Status(), 0);
  // 841 MB when each cell had its place in the process.
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 200 * 1024) << "kB at most";
}

// The terminal goes away under the program, as when its window is closed: the program
// must not live on without it. The hang-up ends it, or where SIGHUP is ignored (nohup), the
// first picture that the terminal cannot take, with status 1 and one line.
struct Hangup {
  const char* name;
  bool ignored;
};

void PrintTo(const Hangup& hangup, std::ostream* out) { *out << hangup.name; }

class TerminalGone : public Terminal, public ::testing::WithParamInterface<Hangup> {};

TEST_P(TerminalGone, EndsTheProgram) {
  ASSERT_NO_FATAL_FAILURE(Show({}, GetParam().ignored ? "trap '' HUP; " : ""));
  ASSERT_TRUE(WaitFor([&] { return TitleShowsRate(); }, kRateWithin));
  const pid_t program = Program();
  fPane->Run({"kill-server"});
  EXPECT_TRUE(WaitFor(
      [&] {
        const char state = StateOf(program);
        return state == 0 || state == 'Z';
      },
      kEndsWithin));
  if (!GetParam().ignored) return;
  EXPECT_TRUE(WaitFor([&] { return Status().has_value(); }, kEndsWithin));
  EXPECT_EQ(Status(), 1);
  EXPECT_TRUE(OneLine(File("err"))) << File("err");
}

INSTANTIATE_TEST_SUITE_P(, TerminalGone,
                         ::testing::Values(Hangup{"WithItsHangup", false},
                                           Hangup{"WithHangupsIgnored", true}),
                         ::testing::PrintToStringParamName());

// Where the terminal cannot be had, or is not to be: status 1 and one line saying why.
class TerminalRefused : public Terminal, public ::testing::WithParamInterface<Variant> {};

// Nothing of the program's on the pane: the screen holds the script's two lines only.
TEST_P(TerminalRefused, WithStatusOneAndOneLine) {
  ASSERT_NO_FATAL_FAILURE(Start(GetParam().env));
  ASSERT_TRUE(Ended()) << "no end of the program seen; standard error: " << File("err");
  EXPECT_EQ(Status(), 1);
  EXPECT_TRUE(OneLine(File("err"))) << File("err");
  ExpectTerminalGivenBack();
  std::vector<std::string> lines = Lines(fPane->Capture());
  std::erase(lines, "");
  EXPECT_EQ(lines, (std::vector<std::string>{"before", "after"}));
}

INSTANTIATE_TEST_SUITE_P(, TerminalRefused,
                         ::testing::Values(Variant{"ForAnUnknownKitDisplay", {"KIT_DISPLAY=bogus"}},
                                           Variant{"ForSdlWithoutADisplay", {"KIT_DISPLAY=sdl"}},
                                           Variant{"ForADumbTerminal", {"TERM=dumb"}},
                                           Variant{"WithoutATerminalType", {"TERM"}}),
                         ::testing::PrintToStringParamName());

struct Mode {
  const char* name;
  bool everyFrame;
  // Pictures a second at most: the terminal's 60 with a margin, or none.
  double mostPerSecond;
  // And at least, a floor far below what any build reaches, for a mode that paces, on a
  // machine that gives the program its cores (lower as the load measured meanwhile grows).
  double leastPerSecond;
};

void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

// Frames on their way at most: one in the window's store, one going out.
constexpr int64_t kOnTheirWay = 2;
// Frames that the window's first resize, to the terminal's size, can make stale.
constexpr int64_t kStaleAtTheStart = 1;

class TerminalPresentMode : public Terminal, public ::testing::WithParamInterface<Mode> {};

// A picture is shown once the terminal has taken all of its bytes: the report says how many
// were, timed so. In fifo mode they keep a pace of 60 a second, counted over the run.
TEST_P(TerminalPresentMode, ShowsPicturesAsTheModeSays) {
  ASSERT_NO_FATAL_FAILURE(
      Show({}, "", {"--report", "--duration", "4", "--present-mode", GetParam().name}));
  const LoadProbe load;
  ASSERT_TRUE(Ended(4s + kEndsWithin)) << "no end seen; standard error: " << File("err");
  const double stretch = load.Stretch();
  EXPECT_EQ(Status(), 0);
  const Report report = ReportOnThePane();
  ASSERT_TRUE(report.total) << fPane->Capture();
  ASSERT_TRUE(report.shown) << fPane->Capture();
  EXPECT_TRUE(report.others.empty()) << fPane->Capture();
  const ReportShown& shown = *report.shown;
  EXPECT_EQ(shown.clock, "terminal writes");
  // Every frame is shown, or (mailbox) replaced by a newer one, or still on its way. The
  // window's first resize, to the terminal's size, may make one frame stale.
  EXPECT_TRUE(CountsAddUp(
      report, {.onTheirWay = kOnTheirWay,
               .mostDiscarded = DiscardedAtMost(GetParam().everyFrame, kStaleAtTheStart),
               .mostShownPerSecond = GetParam().mostPerSecond}))
      << fPane->Capture();
  EXPECT_GE(shown.counts.rate, GetParam().leastPerSecond / stretch)
      << "the load stretched the run " << stretch << " times";
}

INSTANTIATE_TEST_SUITE_P(, TerminalPresentMode,
                         ::testing::Values(Mode{"mailbox", false, 63, 1},
                                           Mode{"fifo", true, 63, 10},
                                           Mode{"immediate", true, 1e9, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

class TerminalResized : public Terminal, public ::testing::WithParamInterface<Mode> {};

// Each tmux resize makes the frame that waits for the display stale, and the next one comes
// at the new size: pictures keep coming after every resize, and at the end every frame is
// shown, discarded (in the modes that show every frame, at most one for each resize) or on
// its way.
TEST_P(TerminalResized, KeepsThePicturesComingAndCountsEveryFrame) {
  constexpr int kResizes = 8;
  ASSERT_NO_FATAL_FAILURE(Show({}, "", {"--report", "--present-mode", GetParam().name}));
  ASSERT_TRUE(WaitFor([&] { return TitleShowsRate(); }, kRateWithin));
  const std::string recording = fPane->Folder() + "/recording";
  for (int i = 0; i < kResizes; ++i) {
    fPane->Resize(i % 2 == 0 ? 150 : kColumns, i % 2 == 0 ? 40 : kRows);
    // Past the picture that the resize itself brings.
    std::this_thread::sleep_for(300ms);
    const auto before = std::filesystem::file_size(recording);
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::file_size(recording) > before; }, 1s))
        << "no picture after resize " << i + 1;
  }
  fPane->SendKeys("q");
  ASSERT_TRUE(Ended()) << "no end seen; standard error: " << File("err");
  EXPECT_EQ(Status(), 0);
  const Report report = ReportOnThePane();
  ASSERT_TRUE(report.total && report.shown) << fPane->Capture();
  // One stale frame for each resize, and the one that the window's first resize, to the
  // terminal's size, can make stale: a slow build (ThreadSanitizer's) often draws its first
  // frame before the terminal's size is known.
  EXPECT_TRUE(CountsAddUp(report, {.onTheirWay = kOnTheirWay,
                                   .mostDiscarded = DiscardedAtMost(GetParam().everyFrame,
                                                                    kResizes + kStaleAtTheStart)}))
      << fPane->Capture();
}

INSTANTIATE_TEST_SUITE_P(, TerminalResized,
                         ::testing::Values(Mode{"mailbox", false, 0, 0}, Mode{"fifo", true, 0, 0},
                                           Mode{"immediate", true, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The report's lines go to the terminal that the window is drawn in: all of them wait
// until the terminal is given back, and land on its main screen after the program's start;
// the options that would size the window say once that they are ignored.
TEST_F(Terminal, ReportsAfterGivingTheTerminalBack) {
  ASSERT_NO_FATAL_FAILURE(
      Show({}, "", {"--report", "--duration", "6", "--size", "640x360", "--fullscreen"}));
  ASSERT_TRUE(Ended(6s + kEndsWithin)) << "no end seen; standard error: " << File("err");
  EXPECT_EQ(Status(), 0);
  ExpectTerminalGivenBack();
  const std::string program = std::string(LUMVEX).substr(std::string(LUMVEX).rfind('/') + 1);
  EXPECT_EQ(File("err"), program +
                             ": the terminal display keeps the terminal's size; --size and "
                             "--fullscreen ignored\n");
  const Report report = ReportOnThePane();
  EXPECT_EQ(report.intervals.size(), 1u) << fPane->Capture();
  ASSERT_TRUE(report.total) << fPane->Capture();
  EXPECT_TRUE(report.others.empty()) << fPane->Capture();
  EXPECT_EQ(report.total->width, kColumns);
  EXPECT_EQ(report.total->height, 2 * kRows);
  EXPECT_EQ(report.total->display, "terminal");
}

class NotInATerminal : public ::testing::TestWithParam<Variant> {};

// Standard output a file.
TEST_P(NotInATerminal, EndsWithStatusOneAndOneLine) {
  std::vector<std::string> env = DisplayVariables();
  env.insert(env.end(), GetParam().env.begin(), GetParam().env.end());
  Child program({LUMVEX}, env);
  EXPECT_EQ(program.Wait(kEndsWithin), 1);
  EXPECT_TRUE(OneLine(program.Err())) << program.Err();
  EXPECT_EQ(program.Out(), "");
}

INSTANTIATE_TEST_SUITE_P(, NotInATerminal,
                         ::testing::Values(Variant{"ForAnUnknownKitDisplay", {"KIT_DISPLAY=bogus"}},
                                           Variant{"WhenTheTerminalIsAskedFor",
                                                   {"KIT_DISPLAY=terminal"}}),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace lumvex::test
