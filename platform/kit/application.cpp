// BApplication.
#include <Application.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kit/display.h"
#include "kit/messages.h"
#include "kit/signals.h"

BApplication* be_app = nullptr;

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
}

BApplication::~BApplication() {
  fSignals.reset();
  fDisplay.reset();
  be_app = nullptr;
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
    if (!fQuitRequested && QuitRequested()) AskWindowsToQuit();
  } else {
    BLooper::DispatchMessage(message, handler);
    return;
  }
  std::lock_guard guard(fWindowsMutex);
  if (fQuitRequested && fWindows.empty()) Quit();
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
