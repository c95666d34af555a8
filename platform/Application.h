// The application: its message loop runs on the main thread in Run(); it opens the
// display, keeps track of the windows and ends when asked to quit and every window has
// ended.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Looper.h"
#include "kit/displaycapabilities.h"
#include "kit/pixels.h"
#include "kit/presentmode.h"

namespace lumvex::kit {
class Display;
class QuitOnSignal;
class WindowListener;
}  // namespace lumvex::kit

class BApplication : public BLooper {
 public:
  // The main thread, once. Registers the signature, sets be_app and opens the display.
  // Without a display the process ends here with one line on standard error, the program's
  // last words (kit/lost.h, AtNoDisplay()) and status 1. From now on SIGINT and SIGTERM
  // post B_QUIT_REQUESTED to the application, and once a display whose hang-up quits (a
  // desktop's, not the terminal's) is open, SIGHUP too; one ignored at the start stays so.
  // A display server that takes the connection but does not answer is waited for until,
  // with `displayWithin` of 0 or more, that many microseconds have passed, or until the
  // opening has lasted a second once such a signal has come: the process then ends with
  // status 1 and one line naming the display. A signal during an opening that the server
  // answers in that time waits in the queue, and Run() ends the program as after the start.
  explicit BApplication(const char* signature, bigtime_t displayWithin = -1);
  // The main thread, after Run(). Closes the display; when the display lost a window (see
  // Run()), then says why in one line on standard error.
  ~BApplication() override;

  // The main thread. Runs the application's loop until it quits: B_QUIT_REQUESTED that
  // QuitRequested() agrees to asks every window to quit, and the loop ends once all
  // window threads have ended (a window that refuses keeps the application running). A
  // window that the display loses (destroyed by another program, or impossible to draw in)
  // ends every window without asking, and then the loop.
  // Returns the calling thread's kit id (0 for the main thread).
  thread_id Run();

  // The application's thread, locked. Also handles the kit's own messages.
  void DispatchMessage(BMessage* message, BHandler* handler) override;

  const char* Signature() const { return fSignature.c_str(); }
  // The main thread, after Run(): whether the run ended because the display lost a window.
  // The program should then end with status 1.
  bool DisplayLost() const;
  // The main thread, after Run(): why the display lost the window, as the line on standard
  // error says it without the program's name; empty when it lost none.
  std::string WhyDisplayLost() const;
  // Any thread. The kind of display the windows appear on: "x11", "wayland", "terminal"
  // (or another SDL video driver's name, when SDL_VIDEODRIVER asks for one).
  const char* DisplayName() const { return fDisplayName.c_str(); }
  // Any thread. What the program may ask of that display (kit/displaycapabilities.h).
  const lumvex::kit::DisplayCapabilities& DisplayCapabilities() const { return fDisplayCan; }

  // The main thread, before it creates the windows that are to carry the icon: every
  // window created afterwards shows this picture as its icon where the display shows
  // icons (a desktop's task bar and window lists; a terminal shows none). `bgra` holds
  // `width` x `height` pixels of 4 bytes (blue, green, red, unused), rows from the top;
  // it is copied. Windows created before keep the icon they had.
  void SetWindowIcon(const uint8* bgra, int32 width, int32 height);
  // The main thread, before it creates the windows that are to use it: how the display
  // shows the frames drawn into every window created afterwards (kit/presentmode.h); the
  // default mode until then. Windows created before keep the mode they had.
  void SetPresentMode(lumvex::kit::PresentMode mode) { fPresentMode = mode; }

 private:
  friend class BWindow;
  friend class lumvex::kit::WindowListener;

  // Any thread: a shown window's thread joins / leaves the application.
  void AddWindow(thread_id thread, std::shared_ptr<lumvex::kit::MessageQueue> queue);
  void WindowEnded(thread_id thread);
  void AskWindowsToQuit();
  // Any thread (the display's): a window is lost, for the reason `why`.
  void WindowLost(const std::string& why);
  // The application's thread: every window ends without being asked.
  void EndWindows();
  void CloseDisplay();
  lumvex::kit::Display* Display() const { return fDisplay.get(); }
  // The creator of a window, as SetWindowIcon() requires.
  const lumvex::kit::Image& WindowIcon() const { return fWindowIcon; }
  lumvex::kit::PresentMode PresentMode() const { return fPresentMode; }

  std::string fSignature;
  std::unique_ptr<lumvex::kit::Display> fDisplay;
  std::string fDisplayName;
  lumvex::kit::DisplayCapabilities fDisplayCan;
  std::unique_ptr<lumvex::kit::QuitOnSignal> fSignals;
  std::mutex fWindowsMutex;
  std::vector<std::pair<thread_id, std::shared_ptr<lumvex::kit::MessageQueue>>> fWindows;
  bool fQuitRequested = false;  // the application's thread
  bool fEnding = false;         // the application's thread: a window was lost
  mutable std::mutex fLossMutex;
  std::string fLoss;  // why the first lost window was lost; under fLossMutex
  lumvex::kit::Image fWindowIcon;
  lumvex::kit::PresentMode fPresentMode = lumvex::kit::kDefaultPresentMode;
};

// The application object, or null before it is made and after it is gone.
extern BApplication* be_app;
