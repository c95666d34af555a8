#include "runfiles.h"

#include <Window.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "kit/display.h"
#include "kit/lost.h"
#include "renderthread.h"

namespace lumvex {
namespace {

// How long a write to a pipe or terminal may wait for its reader.
constexpr auto kPatience = std::chrono::milliseconds(1000);

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void OpenQuietly(Output& output, const std::optional<std::string>& path) {
  if (!path) return;
  output.KeepFailures();
  output.SetPatience(kPatience);
  output.Open(*path);
}

// One line on standard error in one write, as the process may be ending on another thread.
void Say(const std::string& what) {
  const std::string line = std::string(program_invocation_short_name) + ": " + what + "\n";
  const ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  static_cast<void>(ignored);
}

}  // namespace

std::string RunFilePathMistake(const std::string& path) {
  if (path.empty()) return "needs a file name";
  if (path == "-") return "";
  if (path.back() == '/') return "names a folder";
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "names a folder";
  const std::string folder = FolderOf(path);
  if (stat(folder.c_str(), &st) != 0) return "no folder " + folder + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return folder + " is no folder";
  return "";
}

RunFiles::RunFiles(const Options& options, const std::vector<std::string>& arguments,
                   const char* program, const char* version) {
  fRun.program = program;
  fRun.version = version;
  fRun.arguments = arguments;
  fRun.options = options;
  // A reader that goes away costs the log, not the window.
  std::signal(SIGPIPE, SIG_IGN);
  OpenQuietly(fLog, options.log);
  OpenQuietly(fResults, options.results);
  fRecorder.emplace(options.log ? &fLog : nullptr);
  fOrigin = Clock::now();
}

FrameRecorder* RunFiles::Start() {
  fOrigin = Clock::now();
  fRecorder->Start(fOrigin);
  return &*fRecorder;
}

void RunFiles::Follow(BWindow* window, const std::string& display) {
  window->SetFrameObserver(&*fRecorder);
  std::optional<std::string> server = kit::DisplayServerName(display);
  std::lock_guard guard(fMutex);
  fWindow = window;
  fRun.display = display;
  fRun.server = std::move(server);
}

void RunFiles::WindowEnded(const kit::PresentationFigures& figures) {
  const Clock::time_point end = Clock::now();
  std::lock_guard guard(fMutex);
  if (fEnded) return;
  fEnded = true;
  fEnd = end;
  fShown = figures;
}

bool RunFiles::Finish(const std::string& display, const std::optional<std::string>& error) {
  std::vector<std::string> failures;
  {
    std::lock_guard guard(fMutex);
    if (fDone) return true;
    fRun.display = display;
    if (error) fRun.error = error;
    // A window that never ended (it could not be made) ends the run now.
    failures = EndLocked(static_cast<uint64_t>(FramesFinished()), fEnded ? fEnd : Clock::now(),
                         fShown);
  }
  for (const std::string& failure : failures) Say(failure);
  return failures.empty();
}

void RunFiles::EndNow() {
  std::vector<std::string> failures;
  {
    std::lock_guard guard(fMutex);
    if (fDone || fWindow == nullptr) return;
    if (const char* why = kit::WhyDisplayWasLost(); *why != '\0') fRun.error = why;
    // A window that has not ended is still there: its end waits for this lock.
    kit::PresentationFigures shown = fEnded ? fShown : fWindow->Presentation();
    failures = EndLocked(static_cast<uint64_t>(FramesFinished()), fEnded ? fEnd : Clock::now(),
                         shown);
  }
  for (const std::string& failure : failures) Say(failure);
}

std::vector<std::string> RunFiles::EndLocked(uint64_t frames, Clock::time_point end,
                                             const kit::PresentationFigures& shown) {
  fDone = true;
  std::vector<std::string> failures;
  const std::string logFailure = fRecorder->Finish(frames);
  if (logFailure.starts_with("could not keep up")) {
    failures.push_back("the log '" + *fRun.options.log + "' " + logFailure);
  } else if (!logFailure.empty()) {
    failures.push_back(logFailure);
  }
  if (!fRun.options.results) return failures;
  RunFigures figures;
  figures.frames = frames;
  figures.seconds = std::chrono::duration<double>(end - fOrigin).count();
  figures.times = Figures(fRecorder->Times());
  figures.shown = shown;
  if (shown.shown > 0) {
    figures.longestLatencyMs = static_cast<double>(fRecorder->LongestLatencyUs()) / 1000;
  }
  const std::string text = ResultsText(fRun, figures);
  if (!fResults.Write(text.data(), text.size()) || !fResults.Commit()) {
    failures.push_back(fResults.Failure());
  }
  return failures;
}

}  // namespace lumvex
