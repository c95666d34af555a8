// What every display backend does alike: the kit's threads leave each window's requests in
// slots under one mutex and wake the backend's display thread, which takes them all at the
// start of its pass. Each backend derives its window from DisplayWindow (its own state
// beside the slots) and its display from RequestDisplay (how its thread is woken, what a
// pass does with the requests).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/compositor.h"
#include "kit/display.h"
#include "kit/framefates.h"

namespace lumvex::kit {

// The largest content area on a desktop: more than an 8K screen, and 256 MB a picture.
// Every desktop backend cuts the sizes asked for, and the sizes given from outside, to it.
constexpr int32_t kMaxExtent = 8192;

class DisplayWindow {
 public:
  DisplayWindow(const WindowSetup& s, std::shared_ptr<BackingStore> st, DisplayListener* l)
      : setup(s), store(std::move(st)), listener(l), title(s.title), newTitle(s.title) {}
  virtual ~DisplayWindow() = default;

  // Fixed at creation.
  const WindowSetup setup;
  const std::shared_ptr<BackingStore> store;

  // Requests: under RequestDisplay::fMutex.
  DisplayListener* listener;  // null once the window is being destroyed
  bool showRequested = false;
  bool destroyRequested = false;
  std::string title;
  bool titleChanged = false;
  int32_t width = 0, height = 0;  // the newest size asked for
  bool resizeRequested = false;
  bool fullScreen = false;  // the newest full-screen state asked for
  bool fullScreenChanged = false;
  // The store has content no picture has taken yet; ContentChanged() wakes the display
  // only as this turns true, so it is woken once per picture however fast pixels come.
  bool contentPending = false;

  // The display thread's copy of the requests, taken by TakeRequestsLocked(). `newTitle`
  // is the newest title, and `retitle` says that it changed since the last pass; `resize`
  // asks for `newWidth` x `newHeight`, `refill` for full screen as `newFullScreen` says.
  bool show = false, destroy = false, retitle = false, newContent = false;
  std::string newTitle;
  bool resize = false, refill = false;
  int32_t newWidth = 0, newHeight = 0;
  bool newFullScreen = false;

  // Pictures of the window shown so far: the display thread counts, any thread reads.
  std::atomic<uint64_t> pictures{0};
};

class RequestDisplay : public Display {
 public:
  // Any thread; each records its request and wakes the display thread.
  DisplayWindow* CreateWindow(const WindowSetup& setup, std::shared_ptr<BackingStore> store,
                              DisplayListener* listener) final;
  void ShowWindow(DisplayWindow* window) final;
  void SetTitle(DisplayWindow* window, const char* title) final;
  void ContentChanged(DisplayWindow* window) final;
  void ResizeWindow(DisplayWindow* window, int32_t width, int32_t height) final;
  void SetFullScreen(DisplayWindow* window, bool fullScreen) final;
  void DestroyWindow(DisplayWindow* window) final;
  uint64_t PicturesShown(DisplayWindow* window) final { return window->pictures; }

 protected:
  // The backend's window, made under fMutex.
  virtual std::unique_ptr<DisplayWindow> NewWindow(const WindowSetup& setup,
                                                   std::shared_ptr<BackingStore> store,
                                                   DisplayListener* listener) = 0;
  // Wakes the display thread unless a wake-up is on its way already. Under fMutex.
  void WakeLocked();
  bool WakePendingLocked() const { return fWakePending; }
  // The backend's wake-up, at most once between two passes. Under fMutex.
  virtual void Poke() = 0;
  // The display thread, under fMutex, at the start of a pass: copies every window's
  // requests for it and lists the windows in `pass`.
  void TakeRequestsLocked(std::vector<DisplayWindow*>& pass);
  // The display thread, for a picture: the newest content of the window's store into
  // `scene`, from here on waking the display again for newer content. Returns whether the
  // content changed since `scene` was taken.
  bool TakeContent(DisplayWindow& window, Scene& scene);
  // The display thread, once it has closed `window` as asked: the window is gone.
  void Erase(DisplayWindow* window);

  std::mutex fMutex;
  std::vector<std::unique_ptr<DisplayWindow>> fWindows;

 private:
  bool fWakePending = false;
};

}  // namespace lumvex::kit
