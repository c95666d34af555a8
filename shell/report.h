// --report: the frame rate on standard output, every 5 seconds for the interval just
// past, and once at the end for the whole run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/framefates.h"

namespace lumvex {

// The lines, whose format scripts rely on: "N frames in S s = R fps", and at the end
// "total: N frames in S s = R fps, WxH, DISPLAY", followed by ", T threads" (or
// ", 1 thread") only for a run that was given a thread count.
std::string IntervalLine(int64_t frames, std::chrono::microseconds time);
std::string TotalLine(int64_t frames, std::chrono::microseconds time, int32_t width, int32_t height,
                      const std::string& display, std::optional<int> threads = std::nullopt);
// After the total line, the display's figures over the same time: "shown: N pictures in
// S s = R fps, D discarded, H s hidden, latency M ms median, P ms 99th percentile, timed by
// CLOCK", with "-" for latencies that nothing timed.
std::string ShownLine(const kit::PresentationFigures& figures, std::chrono::microseconds time);

// Writes whole lines to a descriptor: each in one write(), which a pipe takes whole, after
// waiting up to `patience` for room, so that a reader that stops reading costs lines, not
// a hung program; once the program has begun to end (kit/ending.h), no line waits past
// the end's one deadline. Remembers the first failure. SIGPIPE must be ignored, so that a
// reader that has gone is a failure too, not the program's end.
class LineWriter {
 public:
  LineWriter(int fd, std::chrono::milliseconds patience) : fFd(fd), fPatience(patience) {}

  // Any one thread at a time.
  void Write(const std::string& line);
  // Nothing when every line went out; otherwise what went wrong first, and how many
  // lines were lost ("Broken pipe; 2 of 3 lines lost").
  std::string Failure() const;

 private:
  int fFd;
  std::chrono::milliseconds fPatience;
  int fLines = 0, fLost = 0;
  int fError = 0;  // errno of the first failure, or ETIMEDOUT for a writer that waited
};

class RateReport {
 public:
  using Clock = std::chrono::steady_clock;

  // The main thread, before the window and its render thread exist. `frames` gives the
  // number of frames the render thread has finished so far, from any thread; `threads`,
  // when given, is named in the total line.
  explicit RateReport(int64_t (*frames)(), std::optional<int> threads = std::nullopt);
  // The main thread. Stops the interval lines if Finish() has not.
  ~RateReport();
  RateReport(const RateReport&) = delete;
  RateReport& operator=(const RateReport&) = delete;

  // The main thread, once, as the window is made: the run's clock starts, and the interval
  // lines begin; `hold` keeps them until Finish(), for a standard output that is the
  // terminal that the window is drawn in.
  void Start(bool hold);
  // The window's thread, once the render thread has ended: the run's end, the content
  // area's size then, and what the display showed of the window's frames. Only the first
  // call counts.
  void WindowEnded(int32_t width, int32_t height, const kit::PresentationFigures& figures);
  // The main thread, once the display has given the terminal back: the held lines and the
  // total and shown lines for `display`, within the end's one second however many there
  // are. False, after one line on standard error saying why, when standard output did not
  // take them all.
  bool Finish(const std::string& display);

  // The main thread, once, after Start() and before the display can be lost: where
  // EndNow() reads the content area's size and what the display showed (from any thread)
  // while the window lives, and the display's name.
  using LookAt = void (*)(const void* window, int32_t* width, int32_t* height,
                          kit::PresentationFigures* figures);
  void Follow(LookAt look, const void* window, const std::string& display);
  // The thread that met the loss of the display, as the process ends: the held lines and
  // the total and shown lines of a run that ends now (or ended with its window), as
  // Finish() would write them, unless it has. Nothing on standard error. Takes only the
  // report's lock, which no thread holds while it calls into the display.
  void EndNow();

 private:
  struct Sample {
    Clock::time_point time;
    int64_t frames;
  };

  Sample Now() const { return {Clock::now(), fFrames()}; }
  // Under fMutex, once: the held lines, then the total and shown lines of a run that ended
  // at `end`.
  std::vector<std::string> LastLinesLocked(const Sample& end, int32_t width, int32_t height,
                                           const kit::PresentationFigures& figures,
                                           const std::string& display);
  void Tick();
  void Stop();

  int64_t (*const fFrames)();
  const std::optional<int> fThreads;
  LineWriter fOut;
  std::mutex fMutex;
  std::condition_variable fStopAsked;
  bool fStopping = false;
  bool fHold = false;
  std::vector<std::string> fHeld;  // under fMutex
  Sample fStart{}, fEnd{};
  bool fEnded = false;  // under fMutex, as are fEnd and the size
  int32_t fWidth = 0, fHeight = 0;
  kit::PresentationFigures fPresented;  // under fMutex
  bool fTotalWritten = false;           // under fMutex, as are the three below
  LookAt fLook = nullptr;
  const void* fWindow = nullptr;
  std::string fDisplay;
  std::thread fTicker;
};

}  // namespace lumvex
