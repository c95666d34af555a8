// What the kit's windows need from the display, behind one small interface so that each
// backend (one folder each, the build links one) stays out of the kit classes.
//
// One thread of the backend owns every call into the window system. Every member below
// may be called from any thread: it records a request for that thread and wakes it when
// it has nothing pending, and the request lands at the display thread's next pass.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "kit/displaycapabilities.h"
#include "kit/pixels.h"

namespace lumvex::kit {

// What a window shows (kit/backingstore.h): only the backends need more than its name.
class BackingStore;

struct WindowSetup {
  int32_t x = 0, y = 0;           // content area's top-left corner on the screen
  int32_t width = 0, height = 0;  // content area in pixels
  std::string title;
  // The window's icon where the display shows icons (a desktop's task bar and window
  // lists), or none when empty. Displays without icons ignore it.
  Image icon;
};

// A window's side of the conversation. Called on the display thread, never after
// Display::DestroyWindow() for that window has returned; the calls must not block.
class DisplayListener {
 public:
  // The desktop asks the window to close.
  virtual void DisplayCloseRequested() = 0;
  // The content area now has this size in pixels.
  virtual void DisplayResized(int32_t width, int32_t height) = 0;
  // The window is gone from the display for good, and nothing more is heard of it:
  // another program destroyed it, or the display cannot draw in it. `why` says so in one
  // line for the user. No close request: the program is not asked, it ends.
  virtual void DisplayLost(const std::string& why) = 0;

 protected:
  ~DisplayListener() = default;
};

// A window of the display; owned by the display.
class DisplayWindow;

class Display {
 public:
  // Stops the display thread after it has closed every window still open.
  virtual ~Display() = default;

  // The thread about to destroy the display, at the end: stops the display thread as the
  // destructor would, waiting for it at most `timeout`. False when the thread is still
  // caught in a call to a window system that does not answer (a stopped X server): it is
  // left behind, and the display must then never be destroyed, since that thread may still
  // use it. A display whose end cannot hang returns true and leaves the end to the
  // destructor.
  virtual bool CloseWithin(std::chrono::milliseconds /*timeout*/) { return true; }

  // A hidden window showing what `store` holds.
  virtual DisplayWindow* CreateWindow(const WindowSetup& setup, std::shared_ptr<BackingStore> store,
                                      DisplayListener* listener) = 0;
  virtual void ShowWindow(DisplayWindow* window) = 0;
  // Sizes the content area as a user's resize would; the window's listener hears the size
  // it gets. A display that cannot size its windows answers with the size they keep.
  virtual void ResizeWindow(DisplayWindow* window, int32_t width, int32_t height) = 0;
  // Asks the desktop to show the window over its whole screen (or back as it was); the
  // listener hears the size that results.
  virtual void SetFullScreen(DisplayWindow* window, bool fullScreen) = 0;
  // The display shows only the newest title, and sets it only when it differs from the
  // one shown, at most once a pass.
  virtual void SetTitle(DisplayWindow* window, const char* title) = 0;
  // The store has new content; the display shows the newest in its next picture, at most
  // one picture per refresh of the screen.
  virtual void ContentChanged(DisplayWindow* window) = 0;
  // Pictures of the window the display has shown so far.
  virtual uint64_t PicturesShown(DisplayWindow* window) = 0;
  // Forgets the listener at once and closes the window at the next pass; the handle is
  // not to be used again.
  virtual void DestroyWindow(DisplayWindow* window) = 0;

  // The kind of display the windows appear on: "x11", "wayland", "terminal", or the name
  // of another SDL video driver, for what the program writes. Fixed once the display is
  // open. Code asks Capabilities(), never the name.
  virtual std::string Name() const = 0;
  // Any thread. What the kit and the program ask of the display: its backend's, from the
  // table of backends. Fixed once the display is open.
  const DisplayCapabilities& Capabilities() const { return fCapabilities; }

 private:
  friend std::unique_ptr<Display> OpenDisplay(std::string* error);
  DisplayCapabilities fCapabilities;
};

// Opens the display of the backend this build links, ready for windows, or returns null
// with one line in *error saying why. Any thread; it may wait for ever on a display
// server that takes the connection and does not answer.
std::unique_ptr<Display> OpenDisplay(std::string* error);

// The display server that OpenDisplay() connects to, named as the environment names it,
// for a message: "the X server at :1", "the Wayland compositor at wayland-0". Any thread.
std::string DisplayBeingOpened();
// The main thread, before the application is made: standard output is the program's own,
// for `what` (a phrase, such as "--log -"), so OpenDisplay() never draws in the terminal in
// place of a desktop it cannot reach; its error then says why.
void KeepStandardOutputFor(const std::string& what);

// The kind of display OpenDisplay() tries first, as Display::Name() names it ("x11",
// "wayland", "terminal", another SDL video driver); empty when nothing names one (no
// DISPLAY, WAYLAND_DISPLAY or SDL_VIDEODRIVER) or KIT_DISPLAY names no backend. A desktop
// that cannot be reached may leave it for the terminal. Any thread.
std::string DisplayKindBeingOpened();
// The capabilities of the backend OpenDisplay() tries first; the defaults (a desktop's) when
// KIT_DISPLAY names no backend. Any thread.
DisplayCapabilities CapabilitiesBeingOpened();

// Any thread. The program name of the process serving the display named `display`
// ("x11" reads DISPLAY, "wayland" WAYLAND_DISPLAY) on this machine, from the credentials
// of its local socket; nothing when it cannot be told. Never waits.
std::optional<std::string> DisplayServerName(const std::string& display);

}  // namespace lumvex::kit
