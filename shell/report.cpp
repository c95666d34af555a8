#include "report.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "kit/ending.h"

namespace lumvex {
namespace {

constexpr auto kInterval = std::chrono::seconds(5);
// How long a line may wait for a reader that has stopped reading.
constexpr auto kPatience = std::chrono::milliseconds(1000);

// Frames, seconds and the rate, as every line gives them; 0 fps for no time at all.
std::string Counts(int64_t frames, std::chrono::microseconds time) {
  const double seconds = static_cast<double>(time.count()) / 1e6;
  const double rate = seconds > 0 ? static_cast<double>(frames) / seconds : 0;
  char text[96];
  std::snprintf(text, sizeof text, "%" PRId64 " frames in %.2f s = %.1f fps", frames, seconds,
                rate);
  return text;
}

std::chrono::microseconds Between(RateReport::Clock::time_point from,
                                  RateReport::Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::microseconds>(to - from);
}

}  // namespace

std::string IntervalLine(int64_t frames, std::chrono::microseconds time) {
  return Counts(frames, time) + "\n";
}

std::string TotalLine(int64_t frames, std::chrono::microseconds time, int32_t width, int32_t height,
                      const std::string& display, std::optional<int> threads) {
  const std::string traced =
      !threads ? "" : ", " + std::to_string(*threads) + (*threads == 1 ? " thread" : " threads");
  return "total: " + Counts(frames, time) + ", " + std::to_string(width) + "x" +
         std::to_string(height) + ", " + display + traced + "\n";
}

namespace {

// Milliseconds to a tenth, or "-" for a latency nothing timed.
std::string Milliseconds(std::optional<std::chrono::microseconds> latency) {
  if (!latency) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(latency->count()) / 1e3);
  return text;
}

}  // namespace

std::string ShownLine(const kit::PresentationFigures& figures, std::chrono::microseconds time) {
  const double seconds = static_cast<double>(time.count()) / 1e6;
  const double rate = seconds > 0 ? static_cast<double>(figures.shown) / seconds : 0;
  char counts[160];
  std::snprintf(counts, sizeof counts,
                "shown: %" PRIu64 " pictures in %.2f s = %.1f fps, %" PRIu64
                " discarded, %.2f s hidden",
                figures.shown, seconds, rate, figures.discarded,
                static_cast<double>(figures.hidden.count()) / 1e6);
  return std::string(counts) + ", latency " + Milliseconds(figures.median) + " ms median, " +
         Milliseconds(figures.percentile99) + " ms 99th percentile, timed by " +
         kit::PictureClockName(figures.clock) + "\n";
}

void LineWriter::Write(const std::string& line) {
  ++fLines;
  // A descriptor that has failed for good takes no more lines; a slow reader may recover.
  if (fError != 0 && fError != ETIMEDOUT) {
    ++fLost;
    return;
  }
  // Once the program ends, its lines share the end's one deadline with all it still writes.
  const int error = kit::WriteBefore(fFd, line.data(), line.size(), kit::WriteDeadline(fPatience));
  if (error == 0) return;
  if (fError == 0 || fError == ETIMEDOUT) fError = error;
  ++fLost;
}

std::string LineWriter::Failure() const {
  if (fError == 0) return "";
  const std::string why = fError == ETIMEDOUT ? "nothing read it" : std::strerror(fError);
  return why + "; " + std::to_string(fLost) + " of " + std::to_string(fLines) + " lines lost";
}

RateReport::RateReport(int64_t (*frames)(), std::optional<int> threads)
    : fFrames(frames), fThreads(threads), fOut(STDOUT_FILENO, kPatience) {}

RateReport::~RateReport() { Stop(); }

void RateReport::Start(bool hold) {
  fHold = hold;
  fStart = Now();
  fTicker = std::thread([this] { Tick(); });
}

void RateReport::Tick() {
  Sample last = fStart;
  std::unique_lock guard(fMutex);
  for (auto next = fStart.time + kInterval;;) {
    if (fStopAsked.wait_until(guard, next, [&] { return fStopping || fEnded; })) return;
    const Sample now = Now();
    // A ticker that has fallen behind (the process was stopped: Ctrl-Z, SIGSTOP) gives the
    // time it missed as one long interval and counts the next one from now, rather than
    // catch up with lines of no time in them.
    next += kInterval;
    if (next <= now.time) next = now.time + kInterval;
    const std::chrono::microseconds time = Between(last.time, now.time);
    if (time.count() <= 0) continue;
    const std::string line = IntervalLine(now.frames - last.frames, time);
    last = now;
    if (fHold) {
      fHeld.push_back(line);
      continue;
    }
    // Written unlocked: the window's end need not wait for a slow reader.
    guard.unlock();
    fOut.Write(line);
    guard.lock();
  }
}

void RateReport::WindowEnded(int32_t width, int32_t height,
                             const kit::PresentationFigures& figures) {
  const Sample end = Now();
  {
    std::lock_guard guard(fMutex);
    if (fEnded) return;
    fEnd = end;
    fEnded = true;
    fWidth = width;
    fHeight = height;
    fPresented = figures;
  }
  fStopAsked.notify_all();
}

void RateReport::Stop() {
  {
    std::lock_guard guard(fMutex);
    fStopping = true;
  }
  fStopAsked.notify_all();
  if (fTicker.joinable()) fTicker.join();
}

bool RateReport::Finish(const std::string& display) {
  kit::BeginEnd();
  Stop();
  // A window that never ended (it could not be made) leaves a run of no window size.
  WindowEnded(0, 0, {});
  std::vector<std::string> lines;
  {
    std::lock_guard guard(fMutex);
    // Written already, as the display was lost: the process is ending.
    if (fTotalWritten) return true;
    lines = LastLinesLocked(fEnd, fWidth, fHeight, fPresented, display);
  }
  for (const std::string& line : lines) fOut.Write(line);
  const std::string failure = fOut.Failure();
  if (failure.empty()) return true;
  kit::SayAtEnd(("cannot write the report to standard output: " + failure).c_str());
  return false;
}

void RateReport::Follow(LookAt look, const void* window, const std::string& display) {
  std::lock_guard guard(fMutex);
  fLook = look;
  fWindow = window;
  fDisplay = display;
}

void RateReport::EndNow() {
  kit::BeginEnd();
  std::vector<std::string> lines;
  {
    std::lock_guard guard(fMutex);
    if (fTotalWritten || fLook == nullptr) return;
    // A window that has not ended is still there: its end waits for this lock.
    int32_t width = fWidth, height = fHeight;
    kit::PresentationFigures figures = fPresented;
    const Sample end = fEnded ? fEnd : Now();
    if (!fEnded) fLook(fWindow, &width, &height, &figures);
    lines = LastLinesLocked(end, width, height, figures, fDisplay);
  }
  // A writer of its own: the ticker may be writing with the report's.
  LineWriter out(STDOUT_FILENO, kPatience);
  for (const std::string& line : lines) out.Write(line);
}

std::vector<std::string> RateReport::LastLinesLocked(const Sample& end, int32_t width,
                                                     int32_t height,
                                                     const kit::PresentationFigures& figures,
                                                     const std::string& display) {
  fTotalWritten = true;
  const std::chrono::microseconds time = Between(fStart.time, end.time);
  std::vector<std::string> lines = fHeld;
  lines.push_back(TotalLine(end.frames - fStart.frames, time, width, height, display, fThreads));
  lines.push_back(ShownLine(figures, time));
  return lines;
}

}  // namespace lumvex
