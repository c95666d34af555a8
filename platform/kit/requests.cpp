/*
 * Carries window requests from any thread to the display thread. A request overwrites its window's
 * slots under fMutex and wakes the display, which copies all slots at once and then works from the
 * copies without the lock. Requests made between two passes therefore merge, and the newest value
 * wins.
 */
#include "kit/requests.h"

#include "kit/backingstore.h"

namespace lumvex::kit {

DisplayWindow* RequestDisplay::CreateWindow(const WindowSetup& setup,
                                            std::shared_ptr<BackingStore> store,
                                            DisplayListener* listener) {
  // NewWindow() and Poke() run with this mutex held, and it is not recursive: a backend that calls
  // a request method from either would deadlock.
  std::lock_guard guard(fMutex);
  fWindows.push_back(NewWindow(setup, std::move(store), listener));
  WakeLocked();
  return fWindows.back().get();
}

void RequestDisplay::ShowWindow(DisplayWindow* window) {
  std::lock_guard guard(fMutex);
  window->showRequested = true;
  WakeLocked();
}

void RequestDisplay::SetTitle(DisplayWindow* window, const char* title) {
  std::lock_guard guard(fMutex);
  if (window->title == title) return;
  window->title = title;
  window->titleChanged = true;
  WakeLocked();
}

void RequestDisplay::ContentChanged(DisplayWindow* window) {
  std::lock_guard guard(fMutex);
  if (window->contentPending) return;
  window->contentPending = true;
  WakeLocked();
}

bool RequestDisplay::TakeContent(DisplayWindow& window, Scene& scene) {
  {
    std::lock_guard guard(fMutex);
    // Cleared before the store is read: the other way round, content arriving between the two
    // steps would find the flag still set, wake nobody and then lose its mark.
    window.contentPending = false;
  }
  // Content drawn from here on sets the flag again and wakes the display for it.
  window.newContent = false;
  return window.store->TakeIfChanged(scene);
}

void RequestDisplay::ResizeWindow(DisplayWindow* window, int32_t width, int32_t height) {
  std::lock_guard guard(fMutex);
  // 800 x 600 and then 1024 x 768 before a pass give one resize, to 1024 x 768.
  window->width = width;
  window->height = height;
  window->resizeRequested = true;
  WakeLocked();
}

void RequestDisplay::SetFullScreen(DisplayWindow* window, bool fullScreen) {
  std::lock_guard guard(fMutex);
  window->fullScreen = fullScreen;
  window->fullScreenChanged = true;
  WakeLocked();
}

void RequestDisplay::DestroyWindow(DisplayWindow* window) {
  std::lock_guard guard(fMutex);
  // The window stays in fWindows until the display thread calls Erase(), so its pointers hold
  // until then.
  window->listener = nullptr;
  window->destroyRequested = true;
  window->store->StopWaiting();
  WakeLocked();
}

void RequestDisplay::WakeLocked() {
  if (fWakePending) return;
  fWakePending = true;
  Poke();
}

void RequestDisplay::TakeRequestsLocked(std::vector<DisplayWindow*>& pass) {
  // Reset under the same lock as the copying, so a request made after this pass has copied the
  // slots pokes again.
  fWakePending = false;
  pass.clear();
  for (const auto& w : fWindows) {
    w->show = w->showRequested;
    w->destroy = w->destroyRequested;
    w->retitle = w->titleChanged;
    // Not cleared here, unlike the title, size and full-screen marks: content stays pending over
    // passes until TakeContent() takes it.
    w->newContent = w->contentPending;
    if (w->retitle) w->newTitle = w->title;
    w->titleChanged = false;
    w->resize = w->resizeRequested;
    w->newWidth = w->width;
    w->newHeight = w->height;
    w->resizeRequested = false;
    w->refill = w->fullScreenChanged;
    w->newFullScreen = w->fullScreen;
    w->fullScreenChanged = false;
    pass.push_back(w.get());
  }
}

void RequestDisplay::Erase(DisplayWindow* window) {
  std::lock_guard guard(fMutex);
  // Frees the window, so a pointer to it left in the pass list dangles from here on.
  std::erase_if(fWindows, [&](const auto& p) { return p.get() == window; });
}

}  // namespace lumvex::kit
