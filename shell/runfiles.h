// The files a run leaves for later: the per-frame log (--log) and the results (--results),
// each written whole at every end of the run, a lost display's included.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framelog.h"
#include "kit/framefates.h"
#include "options.h"
#include "common/outfile.h"
#include "results.h"

class BWindow;

namespace lumvex {

// Any thread. Why `path` cannot name a file to write (it names a folder, or its folder
// does not exist), as a phrase; empty when it can. "-" is standard output.
std::string RunFilePathMistake(const std::string& path);

// Any thread. Whether `a` and `b` name one file: the same name, the same file through a
// link or another name (device and inode), or the same name in the same folder reached
// another way, for a name yet to be made. "-" is standard output.
bool SameRunFile(const std::string& a, const std::string& b);

class RunFiles {
 public:
  using Clock = std::chrono::steady_clock;

  // The main thread, after the command line is read, before any window: opens the files
  // (a failure is said at the end) and remembers what ran.
  RunFiles(const Options& options, const std::vector<std::string>& arguments,
           const char* program, const char* version);
  RunFiles(const RunFiles&) = delete;
  RunFiles& operator=(const RunFiles&) = delete;

  // The main thread, once, just before the window is made: the run's clock starts (the
  // log's times count from here). Returns whom the render thread hands its frames over to
  // (RenderSettings::recorder); it lives as long as the files.
  FrameRecorder* Start();
  // The main thread, once the window is made and before it is shown: it tells its frames'
  // ends to the log, and a lost display reads its figures from it.
  void Follow(BWindow* window, const std::string& display);
  // The window's thread, once the render thread has ended: the run's end, and what the
  // display showed.
  void WindowEnded(const kit::PresentationFigures& figures);
  // The main thread at the end, with `display` the display's name (empty when unknown) and
  // `error` why the display lost the window or never opened, if so: writes the log's last
  // rows and the results. False,
  // after one line on standard error for each file that failed, when one did.
  bool Finish(const std::string& display, const std::optional<std::string>& error = {});
  // The thread that met the loss of the display, as the process ends, once the frames
  // finished are frozen: as Finish(), unless it has run, with the loss that the kit said.
  void EndNow();

 private:
  // Once, under fMutex: both files, for `frames` frames in the time to `end`; the lines
  // that say what failed.
  std::vector<std::string> EndLocked(uint64_t frames, Clock::time_point end,
                                     const kit::PresentationFigures& shown);

  RunDescription fRun;
  Output fLog, fResults;
  std::optional<FrameRecorder> fRecorder;
  Clock::time_point fOrigin{};
  std::mutex fMutex;
  bool fEnded = false, fDone = false;  // under fMutex, as are the three below
  Clock::time_point fEnd{};
  kit::PresentationFigures fShown;
  BWindow* fWindow = nullptr;
};

}  // namespace lumvex
