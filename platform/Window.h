// A window on the desktop, with its own message loop on a thread of its own.
//
// Threads: the creator (usually the main thread) constructs it, adds its views and calls
// Show(); from then on the window's own thread runs its loop, its hooks and at the end
// its destructor. Other threads reach it through PostMessage(), its lock (LockLooper() of
// a view), and SetTitle().
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Looper.h"
#include "MessageRunner.h"
#include "Rect.h"
#include "kit/display.h"
#include "kit/framefates.h"

class BView;

namespace lumvex::kit {
class WindowListener;
}  // namespace lumvex::kit

enum window_look {
  B_TITLED_WINDOW_LOOK = 1,
};

enum window_feel {
  B_NORMAL_WINDOW_FEEL = 0,
};

constexpr uint32 B_CURRENT_WORKSPACE = 0;

class BWindow : public BLooper {
 public:
  // The creator. A hidden window whose content area is `frame` in screen coordinates
  // (both edges inside it). Every window is resizable and titled; `look`, `feel`,
  // `flags` and `workspace` are accepted and kept.
  BWindow(BRect frame, const char* title, window_look look, window_feel feel, uint32 flags,
          uint32 workspace = B_CURRENT_WORKSPACE);
  // The window's thread, locked (or the creator, for a window never shown). Deletes the
  // child views and closes the window on the display.
  ~BWindow() override;

  // The window's thread while locked, or the creator before Show(). The content area
  // from (0, 0), and in screen coordinates as created.
  BRect Bounds() const;
  BRect Frame() const { return fFrame; }
  // Any thread: the content area's size in pixels (Bounds()'s extents plus one) as the
  // window's thread last set it.
  void ContentSize(int32* width, int32* height) const;

  // The creator, before Show(). The view becomes a child covering its frame, deleted with
  // the window. `sibling` is ignored: views are kept in the order added.
  void AddChild(BView* child, BView* sibling = nullptr);

  // Any thread; takes the window's lock (which nests, so hooks may call it too). Sizes
  // the content area to these Bounds() extents (width + 1 by height + 1 pixels, at least
  // 1 by 1) as a user's resize would: Bounds(), the views that follow the window's sides
  // and the backing store at once, then FrameResized(); the display sizes the window on
  // the screen at its next pass, before it shows a window not shown yet.
  void ResizeTo(float width, float height);
  // Any thread. Asks the display to show the window over the whole screen, or as before;
  // the new size arrives as a resize from the display (FrameResized()), as the desktop
  // gives it. A display that has no screen to fill keeps the window's size.
  void SetFullScreen(bool fullScreen);

  // The creator, once. Starts the window's thread and asks the display to show the window,
  // which it does at its next pass; later calls do nothing.
  void Show();

  // Any thread; a kill point. Takes no window lock. The display is given the newest text
  // at most every 100 ms (a title is shown in a bar the desktop redraws, and some redraw
  // it at a cost), on the window's thread: a title set sooner after the last one is held
  // until then, and one newer still replaces it. Titles set before Show() are given the
  // first 100 ms after it.
  void SetTitle(const char* title);
  // Any thread. The newest title set.
  std::string Title() const;
  // Any thread after Show(): the window's thread, which the application waits for.
  thread_id Thread() const { return fThread; }
  // Any thread. What the display has shown so far of the frames drawn into the window
  // (see kit/framefates.h).
  lumvex::kit::PresentationFigures Presentation() const;
  // The window's thread, once nothing draws into the window any more (its drawing threads
  // have ended): every frame still on its way to the display ends pending, told to the
  // frame observer on this thread, and Presentation() gives the final figures from here
  // on. The destructor does it too, for a window whose owner did not.
  void EndPresentation();
  // The creator, before Show(). `observer` hears the end of each frame drawn into the
  // window (see kit/framefates.h) once, the last of them by EndPresentation(); it must
  // outlive the window.
  void SetFrameObserver(lumvex::kit::FrameObserver* observer);

  // The window's thread, locked. Also handles the kit's own messages (resizes; the
  // desktop's close request, which arrives as B_QUIT_REQUESTED; and the window's loss from
  // the display, on which it quits without asking QuitRequested()).
  void DispatchMessage(BMessage* message, BHandler* handler) override;
  // The window's thread, locked; the defaults do nothing but hand on / agree.
  void MessageReceived(BMessage* message) override;
  bool QuitRequested() override;
  // The window's thread, locked: the content area now has these Bounds() extents.
  virtual void FrameResized(float width, float height);

 private:
  friend class BView;
  friend struct WindowAccess;

  static int32 RunLoop(void* window);
  void Resize(int32 width, int32 height);
  // The window's thread: gives the display the title held, if any; or, with none since
  // the last, stops the runner until the next one.
  void ShowHeldTitle();
  // Under fTitleMutex, the window shown: makes sure that the runner is ticking.
  void TickForTitlesLocked();

  BRect fFrame;  // window's thread, locked
  // fFrame's size in pixels, for any thread.
  std::atomic<int32> fPixelsWide{0}, fPixelsHigh{0};
  std::vector<BView*> fChildren;
  std::shared_ptr<lumvex::kit::BackingStore> fStore;
  lumvex::kit::Display* fDisplay = nullptr;
  std::unique_ptr<lumvex::kit::WindowListener> fListener;
  lumvex::kit::DisplayWindow* fDisplayWindow = nullptr;
  thread_id fThread = 0;
  mutable std::mutex fTitleMutex;
  // Under fTitleMutex: the newest title; whether the display has yet to be given it;
  // whether the window's thread runs (from Show() on); and the runner that asks the
  // window's thread every 100 ms to give the display the title held, while titles come.
  std::string fTitle;
  bool fTitleHeld = false;
  bool fShown = false;
  std::unique_ptr<BMessageRunner> fTitleRunner;
  // The window's thread, locked: titles given to the display, and the newest of them, for
  // tests.
  uint64_t fTitlesGiven = 0;
  std::string fTitleGiven;
};

// For tests and benchmarks of the kit: what a window's backing store holds, drawn at its
// size, and how many pictures of the window the display has shown.
struct WindowAccess {
  static lumvex::kit::Image Pixels(const BWindow& window);
  static uint64_t PicturesShown(const BWindow& window) {
    return window.fDisplay == nullptr ? 0 : window.fDisplay->PicturesShown(window.fDisplayWindow);
  }
  // The window's thread, locked; or once it has ended, before the window is deleted.
  static uint64_t TitlesGiven(const BWindow& window) { return window.fTitlesGiven; }
  static std::string TitleGiven(const BWindow& window) { return window.fTitleGiven; }
};
