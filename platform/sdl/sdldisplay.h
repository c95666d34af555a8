// The SDL2 display's classes, shared by its files: sdldisplay.cpp (the display thread, its
// events and requests) and sdlpresent.cpp (drawing and showing pictures).
//
// Display thread states: Starting --SDL ready--> Running --closed--> Stopping --> Ended
//                        Starting --no display--> Failed (the thread has ended)
// A thread that does not reach Ended in the time CloseWithin() gives it (stuck in a call to
// a server that stopped answering) is left behind, with the display object.
#pragma once

#include <SDL2/SDL.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/backingstore.h"
#include "kit/requests.h"
#include "sdlwake.h"

namespace lumvex::kit::sdl {

using Clock = std::chrono::steady_clock;

// The desktop is told the largest content area (kMaxExtent); a resize beyond it from
// outside (X allows one without a window manager) is answered by sizing the window back.
// Without a refresh rate from the screen (Xvfb reports none), this one.
constexpr int kDefaultRefresh = 60;
// Tries at drawing a window before it is given up as one that cannot be drawn in.
constexpr int kDrawAttempts = 2;
// How often an X window asked to be shown is asked to be mapped again while no window
// manager has taken it in, and how long it may stay unshown before standard error says so.
constexpr auto kMapRetry = std::chrono::milliseconds(250);
constexpr auto kNotShownAfter = std::chrono::seconds(3);

// What became of a try at drawing a window's picture.
enum class Drawing { Done, Later, Failed };

// A window of SDL's beside its requests. The display thread's own.
class SdlWindow final : public DisplayWindow {
 public:
  using DisplayWindow::DisplayWindow;

  SDL_Window* window = nullptr;
  // The X window behind it, or 0 when SDL does not show it on X11.
  unsigned long xwindow = 0;
  bool shown = false;
  // What the window system says of it once shown: mapped (SDL's SHOWN and HIDDEN, from
  // the X server's map and unmap notices), and fully obscured (the server's visibility
  // notices, on X11 only). A picture counts as shown only while the window is visible.
  bool mapped = false, obscured = false;
  // Asked to be shown and not shown yet: since when, and when its map is asked for again.
  std::optional<Clock::time_point> showAsked;
  Clock::time_point nextMap;
  bool toldNotShown = false;
  // Gone for good (destroyed from outside, or impossible to draw in); the kit has been
  // told and destroys it in time.
  bool lost = false;
  // Failed tries at drawing it since its last picture.
  int failures = 0;
  // The surface must be drawn anew (new size, never drawn) / only shown again (uncovered).
  bool redraw = true;
  bool reshow = false;
  Scene scene;
  Compositor compositor;
  // The picture for a surface whose pixels are not laid out as the store's.
  Image converted;
  Clock::duration interval = std::chrono::seconds(1) / kDefaultRefresh;
  // The earliest time of the next picture with new content, and of any picture at all
  // (after one that could not be shown, so that a failing window cannot keep the thread
  // busy).
  Clock::time_point nextPicture, holdUntil;
  std::string shownTitle;

  bool Visible() const { return mapped && !obscured; }
  // When the window is due its next picture, if it wants one. While nothing of it can be
  // seen, only the modes that take frames while hidden (fifo, immediate) want one: a take
  // at their pace, and no picture. A window resized or uncovered wants its picture drawn
  // anew, in the modes paced by the refresh at the next one, as a swapchain made anew
  // shows its first image: a storm of resizes never brings more than one a refresh.
  std::optional<Clock::time_point> PictureTime() const {
    if (!shown) return std::nullopt;
    const Clock::time_point paced = std::max(nextPicture, holdUntil);
    if (!Visible()) {
      if (!newContent || !store->Policy().takesWhileHidden) return std::nullopt;
      return paced;
    }
    if (redraw || reshow) return store->Policy().PacedByRefresh() ? paced : holdUntil;
    if (newContent) return paced;
    return std::nullopt;
  }
  bool Due(Clock::time_point now) const {
    const std::optional<Clock::time_point> t = PictureTime();
    return t && now >= *t;
  }
};
inline SdlWindow& Sdl(DisplayWindow* w) { return static_cast<SdlWindow&>(*w); }

// The earliest time of the window's next picture with new content, after one that began
// at `start` and was shown at `shown`, at the pace of the window's mode: a refresh after
// its start (mailbox); at once (immediate); the next refresh of a steady beat (fifo), as a
// synchronised swap would, however late this picture was.
Clock::time_point NextPicture(const SdlWindow& w, Clock::time_point start,
                              Clock::time_point shown);

class SdlDisplay final : public RequestDisplay {
 public:
  SdlDisplay() = default;
  ~SdlDisplay() override;

  // The opener: starts the display thread and waits until SDL is ready or has failed.
  bool Start(std::string* error, bool* unreachable);

  std::string Name() const override { return fDriver; }
  bool CloseWithin(std::chrono::milliseconds timeout) override;

 private:
  enum class State { Starting, Running, Failed, Stopping, Ended };

  std::unique_ptr<DisplayWindow> NewWindow(const WindowSetup& setup,
                                           std::shared_ptr<BackingStore> store,
                                           DisplayListener* listener) override;
  void Poke() override;
  // Display thread.
  void Main();
  bool Init(std::string* error, bool* unreachable);
  bool Pass();
  void WaitForWork();
  void WaitForWorkOnX11();
  void Handle(const SDL_Event& event);
  void HandleWindowEvent(SdlWindow& w, const SDL_WindowEvent& event);
  void HandleKey(const SDL_KeyboardEvent& key);
  bool TakeRequests();
  void Apply(SdlWindow& w);
  void ApplySize(SdlWindow& w);
  void Open(SdlWindow& w);
  void Show(SdlWindow& w);
  void TellNotShown(SdlWindow& w);
  void Close(SdlWindow& w);
  void Lose(SdlWindow& w, const std::string& why);
  void LoseDestroyed(SdlWindow& w);
  void Seen(SdlWindow& w, bool mapped, bool obscured);
  void TakenIn(SdlWindow& w);
  void Present(SdlWindow& w);
  void PassHidden(SdlWindow& w, Clock::time_point now);
  Drawing Draw(SdlWindow& w);
  void DrawingFailed(SdlWindow& w);
  void UpdateInterval(SdlWindow& w);
  int MillisecondsToNextPicture() const;

  std::condition_variable fStateChanged;
  std::condition_variable fWoken;
  State fState = State::Starting;
  struct sigaction fOldPipe {};
  std::string fError;
  bool fUnreachable = false;
  Uint32 fWakeEvent = 0;
  // The display thread is woken through fWake, not SDL's events: on X11 (set before the
  // thread reports Running).
  WakeUp fWake;
  bool fWakeByFd = false;
  // Set once when CloseWithin() gives up on the thread, which from then on makes no SDL
  // call it can avoid: the process may be running its exit handlers.
  std::atomic<bool> fLeftBehind{false};
  // SDL's video driver: written by the display thread before it reports Running, read
  // only after that.
  std::string fDriver;
  PictureClock fPictureClock = PictureClock::SurfaceUpdates;
  std::thread fThread;

  // The display thread's own.
  std::vector<DisplayWindow*> fPass;
  std::map<Uint32, SdlWindow*> fById;
};

}  // namespace lumvex::kit::sdl
