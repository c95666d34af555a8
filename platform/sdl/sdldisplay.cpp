// The display on SDL2. One thread of its own, the display thread, makes every SDL call;
// the kit's threads only leave requests in each window's slots under one mutex and wake
// the display thread only when nothing was pending: on X11 through an eventfd beside the
// X connection (sdlwake.h), elsewhere with a private SDL event, so that SDL's event queue
// never fills however fast requests come.
//
// One pass of the display thread: wait for an event, a wake-up or the next picture's time;
// handle every queued event; take the requests; open, show, retitle and close windows as
// asked; for each window that is due a picture, draw the newest content of its store
// straight into the window's surface (SDL's own buffer) and show it. In the modes paced by
// the refresh a window gets at most one picture per refresh of its screen, also when the
// desktop uncovers or resizes it (drawn again at the next refresh); in immediate it is
// drawn again at once.
//
// A window is lost, closed and reported to its listener once, when another program
// destroys it (its DestroyNotify, or a request about it that fails for want of the window)
// or when it cannot be drawn in twice in a row. The kit then destroys it as usual.
#include <SDL2/SDL.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kit/backends.h"
#include "sdldisplay.h"
#include "sessionbus.h"
#include "xlib.h"
#include "xvisibility.h"

namespace lumvex::kit {
namespace sdl {
namespace {

// How long the display thread sleeps with nothing to do, between looks at its state.
constexpr int kIdleWaitMs = 250;

constexpr char kDestroyed[] = "the window was destroyed by another program";

constexpr char kNoDisplay[] =
    "cannot open a display: no X11 or Wayland display is reachable (is DISPLAY or "
    "WAYLAND_DISPLAY set?)";

// The drivers that put a picture in front of the user, in SDL's own order. Wayland is left
// out when its library could only complain that it has no runtime directory.
std::string RealDrivers() {
  const char* wayland = Setting("WAYLAND_DISPLAY");
  const bool waylandReachable =
      Setting("XDG_RUNTIME_DIR") != nullptr || (wayland != nullptr && wayland[0] == '/');
  return waylandReachable ? "x11,wayland,kmsdrm" : "x11,kmsdrm";
}

// The icon becomes _NET_WM_ICON on X11. The fourth byte of the kit's pixels is unused, and
// a format without alpha makes SDL's conversion give every pixel full opacity.
void SetIcon(SDL_Window* window, const Image& icon) {
  if (icon.width <= 0 || icon.height <= 0) return;
  SDL_Surface* surface =
      SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint32_t*>(icon.pixels.data()), icon.width,
                                         icon.height, 32, 4 * icon.width, SDL_PIXELFORMAT_XRGB8888);
  if (surface == nullptr) return;
  SDL_SetWindowIcon(window, surface);
  SDL_FreeSurface(surface);
}

}  // namespace

SdlDisplay::~SdlDisplay() {
  if (!fThread.joinable()) return;
  {
    std::lock_guard guard(fMutex);
    fState = State::Stopping;
    WakeLocked();
  }
  fThread.join();
}

bool SdlDisplay::CloseWithin(std::chrono::milliseconds timeout) {
  {
    std::unique_lock guard(fMutex);
    fState = State::Stopping;
    WakeLocked();
    if (!fStateChanged.wait_for(guard, timeout, [&] { return fState == State::Ended; })) {
      // Still inside a call to the server. It may never return: the process ends without
      // it, and the object stays for it.
      fLeftBehind = true;
      guard.unlock();
      fThread.detach();
      return false;
    }
  }
  fThread.join();
  return true;
}

bool SdlDisplay::Start(std::string* error, bool* unreachable) {
  KeepOffAnAutolaunchedBus();
  fThread = std::thread([this] { Main(); });
  std::unique_lock guard(fMutex);
  fStateChanged.wait(guard, [&] { return fState != State::Starting; });
  if (fState == State::Running) return true;
  guard.unlock();
  fThread.join();
  *error = fError;
  if (unreachable != nullptr) *unreachable = fUnreachable;
  return false;
}

std::unique_ptr<DisplayWindow> SdlDisplay::NewWindow(const WindowSetup& setup,
                                                     std::shared_ptr<BackingStore> store,
                                                     DisplayListener* listener) {
  return std::make_unique<SdlWindow>(setup, std::move(store), listener);
}

void SdlDisplay::Poke() {
  if (fWakeByFd) {
    fWake.Post();
    return;
  }
  fWoken.notify_one();
  if (fState == State::Starting) return;
  SDL_Event wake{};
  wake.type = fWakeEvent;
  SDL_PushEvent(&wake);
}

void SdlDisplay::Main() {
  std::string error;
  bool unreachable = false;
  const bool ready = Init(&error, &unreachable);
  {
    std::lock_guard guard(fMutex);
    fState = ready ? State::Running : State::Failed;
    fWakeByFd = ready && fDriver == "x11" && fWake.Usable();
    fError = error;
    fUnreachable = unreachable;
  }
  fStateChanged.notify_all();
  if (!ready) return;
  while (Pass()) {
  }
  // Back from the server after the end went on without it: SDL and Xlib may be torn down
  // by now, so the thread waits for the process to end instead of closing them.
  while (fLeftBehind) pause();
  for (const auto& w : fWindows) Close(Sdl(w.get()));
  SDL_Quit();
  sigaction(SIGPIPE, &fOldPipe, nullptr);
  {
    std::lock_guard guard(fMutex);
    fState = State::Ended;
  }
  fStateChanged.notify_all();
}

bool SdlDisplay::Init(std::string* error, bool* unreachable) {
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  // A texture standing in for a window's surface (SDL's way where the window system has
  // none of its own) waits for nothing, whatever the environment asks for.
  SDL_SetHintWithPriority(SDL_HINT_RENDER_VSYNC, "0", SDL_HINT_OVERRIDE);
  const bool driverAsked = Setting("SDL_VIDEODRIVER") != nullptr;
  // Without this SDL falls back to drivers that show nothing.
  if (!driverAsked) SDL_SetHint(SDL_HINT_VIDEODRIVER, RealDrivers().c_str());
  // SDL makes its X11 calls through the libX11 this backend links (one copy per process).
  // Set before SDL opens its connections: SDL's own error handler passes errors on to the
  // one it found and puts that one back as it closes them, so it stays in force to the end.
  HandleXlibErrors();
  // SDL 2.26 lists the outputs that XRandR reports on every screen, screen 0's first, and
  // puts a window on the first whose area holds its position: on screen 0 whatever screen
  // DISPLAY names, and full screen at screen 0's size. Without XRandR it lists the screens
  // with DISPLAY's first. A setting of the user's own (SDL_VIDEO_X11_XRANDR) still wins.
  if (DisplayNamesALaterScreen()) SDL_SetHint(SDL_HINT_VIDEO_X11_XRANDR, "0");
  // Xlib writes to its socket with plain writes: once the server has closed the connection
  // a write raises SIGPIPE, which would end the process before Xlib reports the loss to
  // its I/O error handler. Ignored, the write fails with EPIPE and takes that path. Put
  // back with SDL_Quit(), for a display the kit may open instead.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &fOldPipe);
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    *error = driverAsked
                 ? std::string("cannot open the display SDL_VIDEODRIVER names: ") + SDL_GetError()
                 : kNoDisplay;
    *unreachable = !driverAsked;
    SDL_Quit();
    sigaction(SIGPIPE, &fOldPipe, nullptr);
    return false;
  }
  // On X11 a window's surface is a shared-memory image the server shows directly. SDL
  // would otherwise back it with an OpenGL renderer of its own (Mesa's, with a thread per
  // core and leaks of its own, where there is no GPU). Elsewhere such a texture is the
  // only surface SDL has.
  if (std::strcmp(SDL_GetCurrentVideoDriver(), "x11") == 0) {
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    // SDL itself does nothing when another program destroys a window: its X events, among
    // them DestroyNotify, are wanted here.
    SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
    // On a 10-bit screen SDL could draw in no window of the screen's own visual. SDL reads
    // the hint as it creates each window.
    if (const std::string visual = DrawableVisual(); !visual.empty()) {
      SDL_SetHint(SDL_HINT_VIDEO_X11_WINDOW_VISUALID, visual.c_str());
    }
  }
  fWakeEvent = SDL_RegisterEvents(1);
  fDriver = SDL_GetCurrentVideoDriver();
  if (fDriver == "x11") fPictureClock = PictureClock::PutCompletion;
  return true;
}

// Each call into SDL may be the one a stopped server holds; the thread looks whether it
// was left behind after each step that may have waited.
bool SdlDisplay::Pass() {
  WaitForWork();
  if (fLeftBehind) return false;
  SDL_Event event;
  while (SDL_PollEvent(&event)) Handle(event);
  if (!TakeRequests()) return false;
  for (DisplayWindow* w : fPass) {
    if (fLeftBehind) return false;
    Apply(Sdl(w));
  }
  return true;
}

void SdlDisplay::WaitForWork() {
  if (fWakeByFd) {
    WaitForWorkOnX11();
    return;
  }
  if (fById.empty()) {
    // SDL polls every millisecond while it has no window: wait here instead.
    std::unique_lock guard(fMutex);
    fWoken.wait(guard, [&] { return WakePendingLocked() || fState == State::Stopping; });
    return;
  }
  const int timeout = MillisecondsToNextPicture();
  if (timeout == 0) return;
  SDL_Event event;
  if (SDL_WaitEventTimeout(&event, timeout)) Handle(event);
}

// The X connection's descriptor tells only of data not read yet: the last pass's calls may
// have read events into Xlib's queue while they waited for replies, and SDL may hold
// events it made itself. With either, the pass starts at once.
void SdlDisplay::WaitForWorkOnX11() {
  SDL_Window* any = fById.empty() ? nullptr : fById.begin()->second->window;
  const int timeout = any != nullptr ? MillisecondsToNextPicture() : kIdleWaitMs;
  if (timeout == 0 || SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT)) return;
  if (any != nullptr && XEventsWaiting(any)) return;
  fWake.Wait(any != nullptr ? XConnectionOf(any) : -1, timeout);
}

// Until the first window with new content may have its next picture, or the idle wait.
int SdlDisplay::MillisecondsToNextPicture() const {
  const Clock::time_point now = Clock::now();
  int timeout = kIdleWaitMs;
  for (const auto& [id, w] : fById) {
    std::optional<Clock::time_point> when = w->PictureTime();
    if (w->showAsked) {
      when = std::min(w->nextMap, w->toldNotShown ? w->nextMap : *w->showAsked + kNotShownAfter);
    }
    if (!when) continue;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*when - now).count();
    timeout = std::min(timeout, static_cast<int>(std::max<int64_t>(left, 0)));
  }
  return timeout;
}

// TODO: SDL's Wayland driver reports a lost compositor connection only as SDL_QUIT, which
// is ignored here; end the process then as on a lost X connection, once a compositor is
// at hand to test it.
void SdlDisplay::Handle(const SDL_Event& event) {
  if (const unsigned long gone = DestroyedXWindow(event); gone != 0) {
    const auto it =
        std::ranges::find_if(fById, [&](const auto& w) { return w.second->xwindow == gone; });
    if (it != fById.end()) LoseDestroyed(*it->second);
    return;
  }
  if (const unsigned long taken = TakenInXWindow(event); taken != 0) {
    for (const auto& [id, w] : fById) {
      if (w->xwindow == taken) TakenIn(*w);
    }
    return;
  }
  if (event.type == SDL_SYSWMEVENT) {
    for (const auto& [id, w] : fById) {
      if (const std::optional<bool> obscured = FullyObscured(event, w->xwindow)) {
        Seen(*w, w->mapped, *obscured);
      }
    }
    return;
  }
  if (event.type == SDL_KEYDOWN) {
    HandleKey(event.key);
    return;
  }
  if (event.type != SDL_WINDOWEVENT) return;
  const auto it = fById.find(event.window.windowID);
  if (it != fById.end()) HandleWindowEvent(*it->second, event.window);
}

// Escape and q ask the window to close, as the desktop's close button does, and as they
// end the terminal display. q is the key that types q in the keyboard's layout (SDL's key
// code, from the X keysym), with or without shift.
void SdlDisplay::HandleKey(const SDL_KeyboardEvent& key) {
  if (key.repeat != 0 || (key.keysym.sym != SDLK_ESCAPE && key.keysym.sym != SDLK_q)) return;
  const auto it = fById.find(key.windowID);
  if (it == fById.end()) return;
  std::lock_guard guard(fMutex);
  if (it->second->listener != nullptr) it->second->listener->DisplayCloseRequested();
}

void SdlDisplay::HandleWindowEvent(SdlWindow& w, const SDL_WindowEvent& event) {
  switch (event.event) {
    case SDL_WINDOWEVENT_CLOSE: {
      std::lock_guard guard(fMutex);
      if (w.listener != nullptr) w.listener->DisplayCloseRequested();
      break;
    }
    case SDL_WINDOWEVENT_SIZE_CHANGED: {
      int width = 0, height = 0;
      SDL_GetWindowSize(w.window, &width, &height);
      if (width > kMaxExtent || height > kMaxExtent) {
        // Nothing is drawn at this size; the window reports its size once it is back.
        SDL_SetWindowSize(w.window, std::min(width, kMaxExtent), std::min(height, kMaxExtent));
        break;
      }
      std::lock_guard guard(fMutex);
      if (w.listener != nullptr) w.listener->DisplayResized(width, height);
      w.redraw = true;
      break;
    }
    case SDL_WINDOWEVENT_DISPLAY_CHANGED:
      UpdateInterval(w);
      break;
    case SDL_WINDOWEVENT_SHOWN:
      Seen(w, true, w.obscured);
      break;
    case SDL_WINDOWEVENT_HIDDEN:
      Seen(w, false, w.obscured);
      break;
    case SDL_WINDOWEVENT_EXPOSED:
      w.reshow = true;
      break;
    default:
      break;
  }
}

bool SdlDisplay::TakeRequests() {
  std::lock_guard guard(fMutex);
  TakeRequestsLocked(fPass);
  return fState != State::Stopping;
}

void SdlDisplay::Apply(SdlWindow& w) {
  if (w.destroy) {
    Close(w);
    Erase(&w);
    return;
  }
  if (w.lost) return;
  // Requests about a window that another program destroyed fail; the first such failure
  // can come before the server's word that it is destroyed.
  if (WindowFailed(w.xwindow)) {
    LoseDestroyed(w);
    return;
  }
  if (w.window == nullptr) Open(w);
  if (w.window == nullptr) return;
  if (w.retitle && w.newTitle != w.shownTitle) {
    SDL_SetWindowTitle(w.window, w.newTitle.c_str());
    w.shownTitle = w.newTitle;
  }
  ApplySize(w);
  if (w.show && !w.shown) Show(w);
  if (w.Due(Clock::now())) Present(w);
}

// SDL_ShowWindow() on X11 maps the window and waits, without a time limit, for the
// server's word that it is mapped. Under a reparenting window manager the map becomes a
// MapRequest to the manager, and the window is mapped only when the manager handles it.
// A manager that is starting can read that request into its queue during its own start
// and then sleep on its connection with the request unhandled, until some other event
// reaches it (openbox does, when the window asks for its map just after openbox has
// announced itself); a manager that is replaced can end with the request unhandled. So
// the map is asked for here without waiting, and asked for again while no manager has
// taken the window in; each new request also wakes a manager that sleeps on one. SDL
// takes the window for shown once the server reports it mapped, during its event pump.
void SdlDisplay::Show(SdlWindow& w) {
  const Clock::time_point now = Clock::now();
  if (w.xwindow == 0) {
    SDL_ShowWindow(w.window);
  } else if ((SDL_GetWindowFlags(w.window) & SDL_WINDOW_SHOWN) == 0) {
    if (!w.showAsked) {
      w.showAsked = now;
      w.nextMap = now;
    }
    if (now >= w.nextMap) {
      if (w.nextMap == *w.showAsked || !ManagerHasTaken(w.window)) RequestMap(w.window);
      w.nextMap = now + kMapRetry;
    }
    if (!w.toldNotShown && now - *w.showAsked >= kNotShownAfter) TellNotShown(w);
    return;
  } else if (!ManagerHasTaken(w.window)) {
    // Without a manager nothing gives the window the keyboard, as SDL_ShowWindow() does.
    SDL_SetWindowInputFocus(w.window);
  }
  w.shown = true;
  // SDL's SHOWN has said so already on X11; other drivers may not tell.
  w.mapped = true;
  w.redraw = true;
  w.showAsked.reset();
}

// One line, once, while the window stays unshown; the window still appears when it is
// mapped.
void SdlDisplay::TellNotShown(SdlWindow& w) {
  w.toldNotShown = true;
  const char* why = ManagerHasTaken(w.window) ? "the window manager keeps it unmapped"
                                              : "no window manager has mapped it";
  std::fprintf(stderr, "%s: the window has not been shown within %lld s: %s\n",
               program_invocation_short_name,
               static_cast<long long>(
                   std::chrono::duration_cast<std::chrono::seconds>(kNotShownAfter).count()),
               why);
}

// Ahead of a show in the same pass, so that a window sized before Show() appears at that
// size. SDL reports the new size as SIZE_CHANGED, the event a user's resize brings, and
// holds a hidden window's full-screen request until it shows the window. Without a window
// manager X11 makes no window full screen, although SDL then reports the screen's size.
void SdlDisplay::ApplySize(SdlWindow& w) {
  if (w.resize) SDL_SetWindowSize(w.window, w.newWidth, w.newHeight);
  if (w.refill) {
    SDL_SetWindowFullscreen(w.window, w.newFullScreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
  }
}

void SdlDisplay::Open(SdlWindow& w) {
  const int width = std::clamp(w.setup.width, 1, kMaxExtent);
  const int height = std::clamp(w.setup.height, 1, kMaxExtent);
  w.window = SDL_CreateWindow(w.setup.title.c_str(), w.setup.x, w.setup.y, width, height,
                              SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE);
  if (w.window == nullptr) return;
  SDL_SetWindowMaximumSize(w.window, kMaxExtent, kMaxExtent);
  PlaceContentNotFrame(w.window);
  WatchVisibility(w.window);
  w.xwindow = XWindowOf(w.window);
  w.shownTitle = w.setup.title;
  UpdateInterval(w);
  SetIcon(w.window, w.setup.icon);
  fById[SDL_GetWindowID(w.window)] = &w;
  if (width == w.setup.width && height == w.setup.height) return;
  std::lock_guard guard(fMutex);
  if (w.listener != nullptr) w.listener->DisplayResized(width, height);
}

void SdlDisplay::Close(SdlWindow& w) {
  if (w.window == nullptr) return;
  fById.erase(SDL_GetWindowID(w.window));
  SDL_DestroyWindow(w.window);
  w.window = nullptr;
  w.xwindow = 0;
}

// A window that can no longer be shown ends, with the reason, through its listener; what
// is left of it on the display goes at once.
void SdlDisplay::Lose(SdlWindow& w, const std::string& why) {
  Close(w);
  w.lost = true;
  std::lock_guard guard(fMutex);
  if (w.listener != nullptr) w.listener->DisplayLost(why);
}

// A window seen again is shown again, with the newest frame. Its store keeps the time
// nothing of it could be seen, in every mode (mailbox ends no frame hidden to tell it).
void SdlDisplay::Seen(SdlWindow& w, bool mapped, bool obscured) {
  const bool was = w.Visible();
  w.mapped = mapped;
  w.obscured = obscured;
  if (w.Visible() == was) return;
  if (!w.Visible()) {
    w.store->WindowUnseen(Clock::now());
    return;
  }
  w.reshow = true;
  w.store->WindowSeen(Clock::now());
}

// A window manager that starts as the window is shown can take it in after SDL's one
// request for full screen went to no manager: the window asks again each time a manager
// takes it in.
void SdlDisplay::TakenIn(SdlWindow& w) {
  if (w.newFullScreen) RequestFullScreen(w.window);
}

void SdlDisplay::LoseDestroyed(SdlWindow& w) {
  EndWaitForUnmap(w.window);
  Lose(w, kDestroyed);
}

}  // namespace sdl

std::unique_ptr<Display> OpenSdlDisplay(std::string* error, bool* unreachable) {
  auto display = std::make_unique<sdl::SdlDisplay>();
  if (!display->Start(error, unreachable)) return nullptr;
  return display;
}

}  // namespace lumvex::kit
