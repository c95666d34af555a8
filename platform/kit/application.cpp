// BApplication.
#include <Application.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kit/display.h"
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

}  // namespace

BApplication::BApplication(const char* signature)
    : BLooper(signature), fSignature(signature == nullptr ? "" : signature) {
  be_app = this;
  // Before the display's thread starts, as the watcher requires; a signal during the rest
  // of the start-up then waits in the queue for Run().
  fSignals = std::make_unique<lumvex::kit::QuitOnSignal>(Queue());
  std::string error;
  fDisplay = lumvex::kit::OpenDisplay(&error);
  if (fDisplay == nullptr) {
    fSignals.reset();
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, error.c_str());
    std::exit(1);
  }
  fDisplayName = fDisplay->Name();
  // A hang-up ends a desktop run as SIGTERM does; the terminal's is the loss of the
  // terminal, which its display handles.
  if (fDisplayName != "terminal") fSignals->AlsoOnHangup();
}

BApplication::~BApplication() {
  fSignals.reset();
  CloseDisplay();
  be_app = nullptr;
  std::lock_guard guard(fLossMutex);
  if (!fLoss.empty()) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, fLoss.c_str());
  }
}

bool BApplication::DisplayLost() const {
  std::lock_guard guard(fLossMutex);
  return !fLoss.empty();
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
    if (!fQuitRequested && !fEnding && QuitRequested()) AskWindowsToQuit();
  } else if (message->what == lumvex::kit::kMsgDisplayLost) {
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
