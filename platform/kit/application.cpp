// BApplication.
#include <Application.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kit/display.h"
#include "kit/ending.h"
#include "kit/lost.h"
#include "kit/messages.h"
#include "kit/signals.h"

BApplication* be_app = nullptr;

namespace {

// How long the end waits for the display's thread. One caught in a call to a display
// server that stopped answering is left behind then, so that the program still ends
// within a second of being told to.
constexpr std::chrono::milliseconds kDisplayClosesWithin{500};

// A display whose thread was left behind at the end: it may still use the display, which
// stays, reachable from here, to the process's end.
lumvex::kit::Display* gLeftBehind = nullptr;

// The end of a process whose display thread was left behind. That thread may still be
// inside the display's libraries, or come back into them, while the exit handlers run:
// libX11's, for one, frees the lock the thread holds. So the process ends once its own
// output is out, with the status it was given, before any library is torn down.
void EndBeforeLibrariesAreTornDown(int status, void* /*unused*/) {
  std::fflush(nullptr);
  _exit(status);
}

// How long a start that is asked to quit may still take: a display server that answers
// finishes its set-up well within it, even on a loaded machine.
constexpr std::chrono::seconds kStartAfterQuit{1};

// To the application's queue, only while the display opens: the opener is done, or the
// time given for the opening has run out with the display not open.
constexpr uint32 kMsgDisplayOpened = 0x6b4f504e;    // 'kOPN'
constexpr uint32 kMsgOpeningTimedOut = 0x6b4f544f;  // 'kOTO'

// The display's opening, on a thread of its own: a display server that takes the
// connection but never answers its set-up (one that is stopped, or a socket that nobody
// serves) holds the thread that connects for ever, and the program must still end when
// told to. A timer thread gives up on the opener once its limit has passed: the time the
// start is given, or, once a quit is asked for, the start's first second, so that a server
// that is answering finishes the start and the run then ends as it would after it, and
// only a server silent for that whole second is given up on.
//
// Opener states: Opening --OpenDisplay() returned--> Opened --Take()--> joined
//                Opening --GiveUp()--> Abandoned: detached, left to the process's end,
//                                      and a display it opens after all is never used
// Timer states:  Waiting --opened, given up or limit reached--> Ended --destructor--> joined
//                Waiting --Hurry()--> Waiting, its limit no later than the first second
class DisplayOpening {
 public:
  // The main thread. Starts the opener, which posts kMsgDisplayOpened to `queue` once
  // OpenDisplay() has returned, and the timer, which gives up and posts kMsgOpeningTimedOut
  // once the display has been opening for `within` microseconds (never, when negative).
  DisplayOpening(std::shared_ptr<lumvex::kit::MessageQueue> queue, bigtime_t within);
  // The main thread, after Take() or a GiveUp() that succeeded.
  ~DisplayOpening();
  DisplayOpening(const DisplayOpening&) = delete;
  DisplayOpening& operator=(const DisplayOpening&) = delete;

  // The main thread, after kMsgDisplayOpened: the display, or null with *error saying why.
  std::unique_ptr<lumvex::kit::Display> Take(std::string* error);
  // The main thread or the timer: Opening -> Abandoned. False when the opener is done
  // already (its kMsgDisplayOpened is then on its way), or was given up on before.
  bool GiveUp();
  // The main thread, as a quit is asked for: the opening is given up on once it has lasted
  // kStartAfterQuit (at once if it has already), unless its limit comes sooner.
  void Hurry();

 private:
  enum class State { Opening, Opened, Abandoned };
  // What the opener shares with the rest; the opener keeps it alive for as long as it
  // runs, which after GiveUp() may be to the process's end.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    State state = State::Opening;
    std::unique_ptr<lumvex::kit::Display> display;
    std::string error;
  };
  using Clock = std::chrono::steady_clock;

  static void Open(const std::shared_ptr<Shared>& shared,
                   const std::shared_ptr<lumvex::kit::MessageQueue>& queue);
  void Time();

  std::shared_ptr<lumvex::kit::MessageQueue> fQueue;
  std::shared_ptr<Shared> fShared = std::make_shared<Shared>();
  const Clock::time_point fStart = Clock::now();
  std::optional<Clock::time_point> fLimit;  // under fShared->mutex; none: no limit
  std::thread fOpener;
  std::thread fTimer;
};

DisplayOpening::DisplayOpening(std::shared_ptr<lumvex::kit::MessageQueue> queue, bigtime_t within)
    : fQueue(std::move(queue)) {
  if (within >= 0) fLimit = fStart + std::chrono::microseconds(within);
  fOpener = std::thread([shared = fShared, queue = fQueue] { Open(shared, queue); });
  fTimer = std::thread([this] { Time(); });
}

DisplayOpening::~DisplayOpening() {
  if (fTimer.joinable()) fTimer.join();
  bool abandoned = false;
  {
    std::lock_guard guard(fShared->mutex);
    abandoned = fShared->state == State::Abandoned;
  }
  if (abandoned) {
    fOpener.detach();
  } else {
    fOpener.join();
  }
}

void DisplayOpening::Open(const std::shared_ptr<Shared>& shared,
                          const std::shared_ptr<lumvex::kit::MessageQueue>& queue) {
  std::string error;
  auto display = lumvex::kit::OpenDisplay(&error);
  {
    std::lock_guard guard(shared->mutex);
    if (shared->state == State::Abandoned) {
      // The program gave up on it and ends without tearing the libraries down: the
      // display stays as it is, neither used nor closed.
      static_cast<void>(display.release());
      return;
    }
    shared->state = State::Opened;
    shared->display = std::move(display);
    shared->error = error;
  }
  shared->changed.notify_all();
  queue->Post(BMessage(kMsgDisplayOpened));
}

void DisplayOpening::Time() {
  {
    std::unique_lock guard(fShared->mutex);
    for (;;) {
      if (fShared->state != State::Opening) return;
      if (!fLimit) {
        fShared->changed.wait(guard);
      } else if (Clock::now() >= *fLimit) {
        break;
      } else {
        fShared->changed.wait_until(guard, *fLimit);
      }
    }
  }
  if (GiveUp()) fQueue->Post(BMessage(kMsgOpeningTimedOut));
}

void DisplayOpening::Hurry() {
  {
    std::lock_guard guard(fShared->mutex);
    const Clock::time_point limit = fStart + kStartAfterQuit;
    if (fLimit && *fLimit <= limit) return;
    fLimit = limit;
  }
  fShared->changed.notify_all();
}

std::unique_ptr<lumvex::kit::Display> DisplayOpening::Take(std::string* error) {
  std::lock_guard guard(fShared->mutex);
  *error = fShared->error;
  return std::move(fShared->display);
}

bool DisplayOpening::GiveUp() {
  {
    std::lock_guard guard(fShared->mutex);
    if (fShared->state != State::Opening) return false;
    fShared->state = State::Abandoned;
  }
  fShared->changed.notify_all();
  return true;
}

// The main thread, before Run(): the display, or null with *error saying why. Waits for
// the opener, or until the time limit `within` (none when negative) has passed; a quit
// request shortens that to the start's first second (DisplayOpening::Hurry()), since the
// program is to end. *answered is false when the display gave no answer in that time.
// Messages that come as the display opens, a quit request among them, stay queued for
// Run().
std::unique_ptr<lumvex::kit::Display> AwaitDisplay(
    const std::shared_ptr<lumvex::kit::MessageQueue>& queue, bigtime_t within, std::string* error,
    bool* answered) {
  DisplayOpening opening(queue, within);
  std::vector<BMessage> kept;
  for (;;) {
    BMessage message = queue->Next();
    if (message.what == kMsgDisplayOpened) break;
    if (message.what == kMsgOpeningTimedOut) {
      *error = lumvex::kit::DisplayBeingOpened() + " did not answer";
      *answered = false;
      return nullptr;
    }
    if (message.what == B_QUIT_REQUESTED) opening.Hurry();
    kept.push_back(std::move(message));
  }
  for (const BMessage& message : kept) queue->Post(message);
  *answered = true;
  return opening.Take(error);
}

}  // namespace

BApplication::BApplication(const char* signature, bigtime_t displayWithin)
    : BLooper(signature), fSignature(signature == nullptr ? "" : signature) {
  be_app = this;
  // Before the display's thread starts, as the watcher requires; a signal during the rest
  // of the start-up then waits in the queue for Run().
  fSignals = std::make_unique<lumvex::kit::QuitOnSignal>(Queue());
  std::string error;
  bool answered = true;
  fDisplay = AwaitDisplay(Queue(), displayWithin, &error, &answered);
  if (fDisplay == nullptr) {
    fSignals.reset();
    lumvex::kit::BeginEnd();
    lumvex::kit::SayAtEnd(error.c_str());
    lumvex::kit::SayLastWordsWithoutDisplay(lumvex::kit::DisplayKindBeingOpened().c_str(),
                                            error.c_str());
    // The opener is still inside the display's libraries, and may stay there.
    if (!answered) EndBeforeLibrariesAreTornDown(1, nullptr);
    std::exit(1);
  }
  fDisplayName = fDisplay->Name();
  fDisplayCan = fDisplay->Capabilities();
  // A hang-up ends a desktop run as SIGTERM does; the terminal's is the loss of the
  // terminal, which its display handles.
  if (fDisplayCan.hangupQuits) fSignals->AlsoOnHangup();
}

BApplication::~BApplication() {
  fSignals.reset();
  CloseDisplay();
  be_app = nullptr;
  std::lock_guard guard(fLossMutex);
  if (!fLoss.empty()) lumvex::kit::SayAtEnd(fLoss.c_str());
}

bool BApplication::DisplayLost() const {
  std::lock_guard guard(fLossMutex);
  return !fLoss.empty();
}

std::string BApplication::WhyDisplayLost() const {
  std::lock_guard guard(fLossMutex);
  return fLoss;
}

void BApplication::CloseDisplay() {
  if (fDisplay != nullptr && !fDisplay->CloseWithin(kDisplayClosesWithin)) {
    gLeftBehind = fDisplay.release();
    // Registered last, so run first of the exit handlers.
    on_exit(EndBeforeLibrariesAreTornDown, nullptr);
  }
  fDisplay.reset();
}

thread_id BApplication::Run() {
  Loop();
  // However the loop ended, what follows is the end.
  lumvex::kit::BeginEnd();
  Unlock();
  return lumvex::kit::CurrentThread();
}

void BApplication::DispatchMessage(BMessage* message, BHandler* handler) {
  if (message->what == lumvex::kit::kMsgWindowEnded) {
    int32 thread = 0;
    message->FindInt32("thread", &thread);
    WindowEnded(thread);
  } else if (message->what == B_QUIT_REQUESTED) {
    // Asked once: a window's QuitRequested() commonly asks the application in turn.
    if (!fQuitRequested && !fEnding && QuitRequested()) {
      lumvex::kit::BeginEnd();
      AskWindowsToQuit();
    }
  } else if (message->what == lumvex::kit::kMsgDisplayLost) {
    lumvex::kit::BeginEnd();
    if (!fEnding) EndWindows();
  } else {
    BLooper::DispatchMessage(message, handler);
    return;
  }
  std::lock_guard guard(fWindowsMutex);
  if ((fQuitRequested || fEnding) && fWindows.empty()) Quit();
}

void BApplication::SetWindowIcon(const uint8* bgra, int32 width, int32 height) {
  fWindowIcon = lumvex::kit::Image{};
  if (bgra == nullptr || width <= 0 || height <= 0) return;
  fWindowIcon.width = width;
  fWindowIcon.height = height;
  fWindowIcon.pixels.resize(static_cast<size_t>(width) * height);
  std::memcpy(fWindowIcon.pixels.data(), bgra, fWindowIcon.pixels.size() * 4);
}

void BApplication::AddWindow(thread_id thread, std::shared_ptr<lumvex::kit::MessageQueue> queue) {
  std::lock_guard guard(fWindowsMutex);
  fWindows.emplace_back(thread, std::move(queue));
}

void BApplication::WindowEnded(thread_id thread) {
  wait_for_thread(thread, nullptr);
  std::lock_guard guard(fWindowsMutex);
  std::erase_if(fWindows, [&](const auto& w) { return w.first == thread; });
}

void BApplication::AskWindowsToQuit() {
  fQuitRequested = true;
  std::lock_guard guard(fWindowsMutex);
  for (const auto& window : fWindows) window.second->Post(BMessage(B_QUIT_REQUESTED));
}

void BApplication::WindowLost(const std::string& why) {
  {
    std::lock_guard guard(fLossMutex);
    if (fLoss.empty()) fLoss = why;
  }
  PostMessage(lumvex::kit::kMsgDisplayLost);
}

// A program that lost one of its windows cannot go on as the user left it.
void BApplication::EndWindows() {
  fEnding = true;
  std::lock_guard guard(fWindowsMutex);
  for (const auto& window : fWindows) window.second->Post(BMessage(lumvex::kit::kMsgDisplayLost));
}
