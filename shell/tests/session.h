// One run of lumvex on an X server, as the window tests watch it: the program, its
// window, its title, and which frame of the fly-through the window shows.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "xserver.h"

namespace lumvex::test {

double Seconds(Clock::duration d);

// A program run as the user nobody, for a test that cannot run as root (a compositor that
// refuses root, a folder that root could write although it is read-only): under root
// setpriv starts it, and where nobody may not run it where it is (a build inside a folder
// only root may enter, as a checkout under /root), a copy in a folder of its own, which
// goes with this object. Not under root, the program as it is, as its own user.
class AsNobody {
 public:
  static constexpr unsigned kUid = 65534;

  explicit AsNobody(const std::string& program);
  ~AsNobody();
  AsNobody(const AsNobody&) = delete;
  AsNobody& operator=(const AsNobody&) = delete;

  // The command line's start, to be followed by the program's arguments; empty when the
  // program could not be made runnable.
  const std::vector<std::string>& Command() const { return fCommand; }

 private:
  std::string fCopyFolder;
  std::vector<std::string> fCommand;
};

// How many times slower a sanitizer's build renders, as its CTest time limits allow.
#if defined(__SANITIZE_THREAD__)
constexpr int kSanitizerSlowdown = 4;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kSanitizerSlowdown = 2;
#else
constexpr int kSanitizerSlowdown = 1;
#endif

// How long a wait for a frame of the fly-through in a window may take: the test renders
// the frames it compares with itself, on the cores the program runs on, as slowly as its
// build renders. Only a test that would wait for ever runs into it.
constexpr Clock::duration kFrameSeenWithin = std::chrono::seconds(45) * kSanitizerSlowdown;

// Polls `done` every 10 ms until it holds or `timeout` has passed.
bool WaitFor(const std::function<bool()>& done, Clock::duration timeout);

// The lines of `text`, without their newlines.
std::vector<std::string> Lines(const std::string& text);

// "<digits> fps", the title of a running program.
bool IsRateTitle(const std::string& title);

// The 200 x 100 picture that `shot` is a nearest-neighbour enlargement of, or nothing when
// it is none.
std::optional<Picture> Unscale(const Picture& shot);

// Frames of the fly-through as lumvex-frames renders them, each rendered once and only
// when asked for.
class Frames {
 public:
  // The frames one search looks through at most: a range that grew with a test's time
  // would make a test that falls behind slower the further it falls.
  static constexpr int64_t kMostSearched = 4096;

  // A frame of first ... last (at most kMostSearched of them) that `shot` shows scaled
  // nearest-neighbour to the shot's size (a 200 x 100 shot: the frame itself), looked for
  // from the middle of the range outward; nothing when none is, or when `deadline` passes
  // first.
  std::optional<int64_t> Find(const Picture& shot, int64_t first, int64_t last,
                              Clock::time_point deadline = Clock::time_point::max());

 private:
  // Frames are rendered in aligned blocks of this many.
  static constexpr int64_t kBlock = 32;

  // Whether the frames of the block are at hand, rendered now if need be.
  bool Render(int64_t block, Clock::time_point deadline);

  std::map<int64_t, std::string> fFrames;
};

// What the window showed at one moment: the frame-sized picture behind it (a window
// smaller than a frame: its own picture), and the frames it may be.
struct Sighting {
  Picture frame;
  int64_t first, last;
};

// What --report wrote, line by line: the interval lines, then the total line.
struct ReportLine {
  int64_t frames;
  double seconds, rate;
};
struct ReportTotal {
  ReportLine counts;
  int width, height;
  std::string display;
  std::optional<int> threads;  // for a run given --threads
};
// "shown: N pictures in S s = R fps, D discarded, H s hidden, latency M ms median, P ms
// 99th percentile, timed by CLOCK", the latencies nothing when given as "-".
struct ReportShown {
  ReportLine counts;
  int64_t discarded;
  double hiddenSeconds;
  std::optional<double> medianMs, percentile99Ms;
  std::string clock;
};
struct Report {
  std::vector<ReportLine> intervals;
  std::optional<ReportTotal> total;
  // The line right after the total line, when it has that form.
  std::optional<ReportShown> shown;
  // Lines of none of these forms, and lines after those.
  std::vector<std::string> others;
};
Report ParseReport(const std::string& text);
// The frames of the total line that the shown line counts neither as shown nor as
// discarded: those still on their way to the screen at the end. Every frame is one of the
// three, so this lies between 0 and the depth of the display's queue.
int64_t Pending(const Report& report);

// lumvex started on `display` with the arguments `args`, with `client` a connection of
// the test's own to it.
class Session {
 public:
  Session(const std::string& display, XClient& client, const std::vector<std::string>& args = {});

  Child& Program() { return fProgram; }
  unsigned long Window() const { return fWindow; }

  // Until the program's window is mapped; false when it is not within `timeout`.
  bool WaitForWindow(Clock::duration timeout);
  bool TitleShowsRate();

  // Freezes the program for a moment and takes what its window shows, or nothing if that
  // is no 200 x 100 picture scaled to the window (or a blank one). A window smaller than
  // the frame gives its picture as it is. The frame shown lies below the count that the
  // title's average rate and the time since the start give, with room for a rate that
  // swings on a loaded machine; and above both `notBefore`, a frame shown earlier, and the count
  // that the rate gives for the time since the window appeared, less a margin for a title a little
  // older than the picture.
  std::optional<Sighting> Sight(std::optional<int64_t> notBefore);
  // Until the window has `size` and shows a frame of the fly-through, later than
  // `notBefore`, scaled to it (earlier pictures can be blank or stale); that frame, or
  // nothing when none is seen within `timeout`.
  std::optional<int64_t> WaitForFrameAt(const Geometry& size, Frames& frames,
                                        std::optional<int64_t> notBefore, Clock::duration timeout);

 private:
  XClient& fClient;
  Clock::time_point fStart, fShown;
  Child fProgram;
  unsigned long fWindow = 0;
};

}  // namespace lumvex::test
