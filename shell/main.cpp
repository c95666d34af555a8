// lumvex: the application and its entry point.
#include <Application.h>
#include <MessageRunner.h>
#include <Messenger.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appicon.h"
#include "kit/display.h"
#include "kit/lost.h"
#include "kit/signals.h"
#include "lumvex_version.h"
#include "options.h"
#include "renderthread.h"
#include "simdtarget.h"
#include "report.h"
#include "runfiles.h"
#include "common/fatalsignals.h"
#include "common/stdfds.h"
#include "testwindow.h"

const char* APPSIGNATURE = "application/x-vnd.lumvex";

namespace {

constexpr int kUsageError = 2;
constexpr int kFailure = 1;

// --help and --version: the text on standard output, status 0, or 1 when it did not get
// there whole. A reader that has gone is such a failure too, as it is for the frames tool,
// not a death by SIGPIPE; nothing else is written after it.
int Print(const std::string& text) {
  std::signal(SIGPIPE, SIG_IGN);
  if (std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0) return 0;
  std::fprintf(stderr, "%s: cannot write to standard output: %s\n", program_invocation_short_name,
               std::strerror(errno));
  return kFailure;
}

// A display that sizes its windows itself (the terminal, at its own size) leaves the
// options that size the window unused: said once, before the window takes the terminal.
// `keeps` is the size it keeps (DisplayCapabilities::keepsSize).
void NoteSizeIgnored(const lumvex::Options& options, const char* display, const char* keeps) {
  const char* which = options.size && options.fullScreen ? "--size and --fullscreen"
                      : options.size                     ? "--size"
                                                         : "--fullscreen";
  std::fprintf(stderr, "%s: the %s display keeps %s; %s ignored\n", program_invocation_short_name,
               display, keeps, which);
}

// How long the display may take to answer at the start: until --duration runs out, but
// never less than a second, so that a short run on a display that is merely slow to
// answer still runs.
bigtime_t DisplayPatience(const lumvex::Options& options) {
  constexpr bigtime_t kAtLeast = 1000000;
  if (!options.durationMicroseconds) return -1;
  return std::max<bigtime_t>(*options.durationMicroseconds, kAtLeast);
}

// SIGINT and SIGTERM are held back from the program's very start, before the display
// libraries' initialisers run, and handled once the application is made (kit/signals.h):
// a signal during the start ends the run as one after it does.
[[gnu::no_sanitize("address", "thread", "undefined")]] void HoldAtStart(int, char**, char**) {
  lumvex::kit::HoldQuitSignals();
}
[[gnu::used, gnu::section(".preinit_array")]] void (*gHoldAtStart)(int, char**,
                                                                   char**) = HoldAtStart;

// What a run whose display is lost writes last, on the thread that met the loss: the
// report's last lines and the run's files, all of the same frames.
struct LastWords {
  lumvex::RateReport* report;
  lumvex::RunFiles* files;
};

void SayLastWords(void* context) {
  const auto* words = static_cast<const LastWords*>(context);
  FreezeFramesFinished();
  if (words->report != nullptr) words->report->EndNow();
  if (words->files != nullptr) words->files->EndNow();
}

// What a run that finds no display writes last: the run's files, whole, of no frames.
void SayLastWordsWithoutDisplay(void* context, const char* display, const char* why) {
  static_cast<lumvex::RunFiles*>(context)->Finish(display, std::string(why));
}

}  // namespace

class TestApplication : public BApplication {
 public:
  TestApplication(const lumvex::Options& options, lumvex::RateReport* report,
                  lumvex::RunFiles* files);
  ~TestApplication() override;

 private:
  void ApplySize(const lumvex::Options& options);

  TestWindow* fWindow;
  std::unique_ptr<BMessageRunner> fCloser;
};

TestApplication::TestApplication(const lumvex::Options& options, lumvex::RateReport* report,
                                 lumvex::RunFiles* files)
    : BApplication(APPSIGNATURE, DisplayPatience(options)) {
  SetWindowIcon(kAppIcon, kAppIconSide, kAppIconSide);
  SetPresentMode(options.presentMode);
  if (report != nullptr) report->Start(DisplayCapabilities().holdsStandardOutput);
  RenderSettings settings;
  if (options.threads) settings.tracingThreads = *options.threads;
  if (files != nullptr) settings.recorder = files->Start();
  fWindow = new TestWindow(BRect(100.0f, 100.0f, 300.0f, 200.0f), "Frame buffer window", report,
                           files, settings);
  if (files != nullptr) files->Follow(fWindow, DisplayName());
  if (report != nullptr) {
    // A lost display ends the process from the thread that met the loss: the report's
    // total line is written there.
    report->Follow(
        [](const void* window, int32_t* width, int32_t* height,
           lumvex::kit::PresentationFigures* figures) {
          static_cast<const BWindow*>(window)->ContentSize(width, height);
          *figures = static_cast<const BWindow*>(window)->Presentation();
        },
        fWindow, DisplayName());
  }
  if (report != nullptr || files != nullptr) {
    static LastWords words;
    words = {report, files};
    lumvex::kit::AtDisplayLoss(SayLastWords, &words);
  }
  if (options.durationMicroseconds) {
    // The desktop's close button asks the window in the same way.
    const BMessage close(B_QUIT_REQUESTED);
    fCloser = std::make_unique<BMessageRunner>(BMessenger(fWindow), &close,
                                               *options.durationMicroseconds, 1);
  }
  ApplySize(options);
  fWindow->Show();
}

TestApplication::~TestApplication() = default;

void TestApplication::ApplySize(const lumvex::Options& options) {
  if (!options.size && !options.fullScreen) return;
  if (const char* keeps = DisplayCapabilities().keepsSize) {
    NoteSizeIgnored(options, DisplayName(), keeps);
    return;
  }
  if (options.size) {
    fWindow->ResizeTo(static_cast<float>(options.size->width - 1),
                      static_cast<float>(options.size->height - 1));
  }
  if (options.fullScreen) fWindow->SetFullScreen(true);
}

int main(int argc, char** argv) {
  lumvex::TakeClosedStandardDescriptors();
  const lumvex::CommandLine line =
      lumvex::ParseCommandLine(argc, argv,
                               lumvex::kit::CapabilitiesBeingOpened().holdsStandardOutput);
  if (line.command != lumvex::Command::Run) lumvex::kit::ReleaseQuitSignals();
  switch (line.command) {
    case lumvex::Command::Mistake:
      std::fprintf(stderr, "%s: %s (try --help)\n", program_invocation_short_name,
                   line.mistake.c_str());
      return kUsageError;
    case lumvex::Command::Help:
      return Print(lumvex::Usage(LUMVEX_PROGRAM_NAME));
    case lumvex::Command::Version:
      return Print(LUMVEX_VERSION_LINES(LUMVEX_PROGRAM_NAME) + lumvex::TracerTargetsText());
    case lumvex::Command::Run:
      break;
  }
  // Before any file is opened: a signal that ends the run removes its temporary files.
  lumvex::RemoveTemporaryFilesOnSignals();
  // Lives to the process's end: a display left behind may still be lost while it ends.
  static std::optional<lumvex::RateReport> report;
  if (line.options.report) {
    // A reader that goes away costs the report, not the window.
    std::signal(SIGPIPE, SIG_IGN);
    report.emplace(FramesFinished, line.options.threads);
  }
  // The log's rows would land in the terminal's picture.
  if (line.options.log == "-") lumvex::kit::KeepStandardOutputFor("--log -");
  // Lives to the process's end, as the report does.
  static std::optional<lumvex::RunFiles> files;
  if (line.options.log || line.options.results) {
    files.emplace(line.options, std::vector<std::string>(argv + 1, argv + argc),
                  LUMVEX_PROGRAM_NAME, LUMVEX_VERSION);
    lumvex::kit::AtNoDisplay(SayLastWordsWithoutDisplay, &*files);
  }
  std::string display;
  bool lost = false;
  std::string why;
  {
    TestApplication app(line.options, report ? &*report : nullptr, files ? &*files : nullptr);
    app.Run();
    display = app.DisplayName();
    lost = app.DisplayLost();
    why = app.WhyDisplayLost();
  }
  const bool reported = !report || report->Finish(display);
  const bool filed = !files || files->Finish(display, lost ? std::optional(why) : std::nullopt);
  return lost || !reported || !filed ? kFailure : 0;
}
