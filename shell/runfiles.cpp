#include "runfiles.h"

#include <Window.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "kit/display.h"
#include "kit/ending.h"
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

// Room set aside for the results at the start, so that they land however full a log
// makes the disk: the results are a kilobyte or two.
constexpr size_t kResultsRoom = 16384;

void OpenQuietly(Output& output, const std::optional<std::string>& path) {
  if (!path) return;
  output.KeepFailures();
  output.SetPatience(kPatience);
  output.Open(*path);
}

// Which file a name stands for: its device and inode where it exists (links followed);
// where it is yet to be made, its folder resolved and its name. Terminals and other
// character devices are no file of their own to lose: nothing.
std::optional<std::string> FileIdentity(const std::string& path) {
  struct stat st;
  const bool exists = path == "-" ? fstat(STDOUT_FILENO, &st) == 0 : stat(path.c_str(), &st) == 0;
  if (exists) {
    if (S_ISCHR(st.st_mode)) return std::nullopt;
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  // A link to a name yet to be made makes its file where the link points.
  const std::string target = FinalTarget(path);
  char folder[PATH_MAX];
  if (realpath(FolderOf(target).c_str(), folder) == nullptr) return "name:" + target;
  const size_t slash = target.rfind('/');
  return std::string("name:") + folder + "/" +
         (slash == std::string::npos ? target : target.substr(slash + 1));
}

// One line on standard error in one write, as the process may be ending on another thread.
void Say(const std::string& what) {
  const std::string line = std::string(program_invocation_short_name) + ": " + what + "\n";
  const ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  static_cast<void>(ignored);
}

}  // namespace

bool SameRunFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const std::optional<std::string> first = FileIdentity(a), second = FileIdentity(b);
  return first && first == second;
}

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
  // A log that fails keeps its rows so far, whole, under its name.
  fLog.KeepPrefixOnFailure();
  OpenQuietly(fLog, options.log);
  OpenQuietly(fResults, options.results);
  fResults.Reserve(kResultsRoom);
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
  // Within the end's second, which the log's last rows may have used already.
  const size_t taken =
      fResults.WriteSome(text.data(), text.size(), kit::WriteDeadline(kPatience));
  if (taken < text.size()) fResults.Fail("nothing read it in time");
  if (!fResults.Commit()) failures.push_back(fResults.Failure());
  return failures;
}

}  // namespace lumvex
