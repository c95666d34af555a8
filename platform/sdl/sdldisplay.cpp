// The display on SDL2. One thread of its own, the display thread, makes every SDL call;
// the kit's threads only leave requests in each window's slots under one mutex and wake
// the display thread with a private SDL event, pushed only when nothing was pending, so
// SDL's event queue never fills however fast requests come.
//
// Display thread states: Starting --SDL ready--> Running --~SdlDisplay--> Stopping --> Ended
//                        Starting --no display--> Failed (the thread has ended)
//
// One pass of the display thread: wait for an event or a wake-up; handle every queued
// event; take the requests; open, show, retitle and close windows as asked; upload the
// newest pixels of each window whose store changed and present it once.
#include <SDL2/SDL.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/backends.h"
#include "kit/requests.h"
#include "xlib.h"

namespace lumvex::kit {
namespace {

// A window of SDL's beside its requests. The display thread's own.
class SdlWindow final : public DisplayWindow {
 public:
  using DisplayWindow::DisplayWindow;

  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
  Image frame;
  bool shown = false;
  bool needsPresent = false;
  std::string shownTitle;
};

SdlWindow& Sdl(DisplayWindow* w) { return static_cast<SdlWindow&>(*w); }

constexpr char kNoDisplay[] =
    "cannot open a display: no X11 or Wayland display is reachable (is DISPLAY or "
    "WAYLAND_DISPLAY set?)";

// The drivers that put a picture in front of the user, in SDL's own order. Wayland is left
// out when its library could only complain that it has no runtime directory.
std::string RealDrivers() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool waylandReachable =
      (runtime != nullptr && *runtime != '\0') || (wayland != nullptr && wayland[0] == '/');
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

class SdlDisplay final : public RequestDisplay {
 public:
  SdlDisplay() = default;
  ~SdlDisplay() override;

  // The opener: starts the display thread and waits until SDL is ready or has failed.
  bool Start(std::string* error, bool* unreachable);

  void ContentChanged(DisplayWindow* window) override;

 private:
  enum class State { Starting, Running, Failed, Stopping };

  std::unique_ptr<DisplayWindow> NewWindow(const WindowSetup& setup,
                                           std::shared_ptr<BackingStore> store,
                                           DisplayListener* listener) override;
  void Poke() override;
  // Display thread.
  void Main();
  bool Init(std::string* error, bool* unreachable);
  bool Pass();
  void WaitForWork();
  void Handle(const SDL_Event& event);
  void HandleWindowEvent(SdlWindow& w, const SDL_WindowEvent& event);
  bool TakeRequests();
  void Apply(SdlWindow& w);
  void Open(SdlWindow& w);
  void Close(SdlWindow& w);
  void Present(SdlWindow& w);
  void Upload(SdlWindow& w);

  std::condition_variable fStateChanged;
  std::condition_variable fWoken;
  State fState = State::Starting;
  struct sigaction fOldPipe {};
  std::string fError;
  bool fUnreachable = false;
  Uint32 fWakeEvent = 0;
  std::thread fThread;

  // The display thread's own.
  std::vector<DisplayWindow*> fPass;
  std::map<Uint32, SdlWindow*> fById;
};

SdlDisplay::~SdlDisplay() {
  {
    std::lock_guard guard(fMutex);
    fState = State::Stopping;
    WakeLocked();
  }
  if (fThread.joinable()) fThread.join();
}

bool SdlDisplay::Start(std::string* error, bool* unreachable) {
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

void SdlDisplay::ContentChanged(DisplayWindow*) {
  std::lock_guard guard(fMutex);
  WakeLocked();
}

void SdlDisplay::Poke() {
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
    fError = error;
    fUnreachable = unreachable;
  }
  fStateChanged.notify_all();
  if (!ready) return;
  while (Pass()) {
  }
  for (const auto& w : fWindows) Close(Sdl(w.get()));
  SDL_Quit();
  sigaction(SIGPIPE, &fOldPipe, nullptr);
}

bool SdlDisplay::Init(std::string* error, bool* unreachable) {
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  // Presenting waits for nothing, whatever the environment asks for.
  SDL_SetHintWithPriority(SDL_HINT_RENDER_VSYNC, "0", SDL_HINT_OVERRIDE);
  // The pixels arrive from the processor at the window's size each frame; copying them to
  // the window is all that is left to do. SDL_RENDER_DRIVER still picks another.
  SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
  // The software renderer draws into the window's surface, which SDL would otherwise back
  // with an OpenGL renderer of its own (Mesa's, with a thread per core and leaks of its
  // own, where there is no GPU); X11's shared-memory images show it directly.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
  const char* asked = std::getenv("SDL_VIDEODRIVER");
  const bool driverAsked = asked != nullptr && *asked != '\0';
  // Without this SDL falls back to drivers that show nothing.
  if (!driverAsked) SDL_SetHint(SDL_HINT_VIDEODRIVER, RealDrivers().c_str());
  // SDL makes its X11 calls through the libX11 this backend links (one copy per process).
  // Set before SDL opens its connections: SDL's own error handler passes errors on to the
  // one it found and puts that one back as it closes them, so it stays in force to the end.
  HandleXlibErrors();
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
  fWakeEvent = SDL_RegisterEvents(1);
  return true;
}

bool SdlDisplay::Pass() {
  WaitForWork();
  SDL_Event event;
  while (SDL_PollEvent(&event)) Handle(event);
  if (!TakeRequests()) return false;
  for (DisplayWindow* w : fPass) Apply(Sdl(w));
  return true;
}

void SdlDisplay::WaitForWork() {
  if (fById.empty()) {
    // SDL polls every millisecond while it has no window: wait here instead.
    std::unique_lock guard(fMutex);
    fWoken.wait(guard, [&] { return WakePendingLocked() || fState == State::Stopping; });
    return;
  }
  SDL_Event event;
  if (SDL_WaitEventTimeout(&event, 250)) Handle(event);
}

// TODO: SDL's Wayland driver reports a lost compositor connection only as SDL_QUIT, which
// is ignored here; end the process then as on a lost X connection, once a compositor is
// at hand to test it.
void SdlDisplay::Handle(const SDL_Event& event) {
  if (event.type != SDL_WINDOWEVENT) return;
  const auto it = fById.find(event.window.windowID);
  if (it != fById.end()) HandleWindowEvent(*it->second, event.window);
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
      SDL_GetRendererOutputSize(w.renderer, &width, &height);
      std::lock_guard guard(fMutex);
      if (w.listener != nullptr) w.listener->DisplayResized(width, height);
      w.needsPresent = true;
      break;
    }
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_EXPOSED:
      w.needsPresent = true;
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
  if (w.window == nullptr) Open(w);
  if (w.window == nullptr) return;
  if (w.retitle && w.newTitle != w.shownTitle) {
    SDL_SetWindowTitle(w.window, w.newTitle.c_str());
    w.shownTitle = w.newTitle;
  }
  if (w.show && !w.shown) {
    SDL_ShowWindow(w.window);
    w.shown = true;
    w.needsPresent = true;
  }
  Present(w);
}

void SdlDisplay::Open(SdlWindow& w) {
  // Hidden until its renderer exists: some renderers replace the native window.
  w.window = SDL_CreateWindow(w.setup.title.c_str(), w.setup.x, w.setup.y, w.setup.width,
                              w.setup.height, SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE);
  if (w.window == nullptr) return;
  w.shownTitle = w.setup.title;
  w.renderer = SDL_CreateRenderer(w.window, -1, 0);
  if (w.renderer == nullptr) {
    // TODO: a window that SDL cannot render to stays blank; report it once the kit has a
    // way to report display failures.
    SDL_DestroyWindow(w.window);
    w.window = nullptr;
    return;
  }
  // After the renderer, which may replace the native window.
  SetIcon(w.window, w.setup.icon);
  fById[SDL_GetWindowID(w.window)] = &w;
}

void SdlDisplay::Close(SdlWindow& w) {
  if (w.window == nullptr) return;
  fById.erase(SDL_GetWindowID(w.window));
  if (w.texture != nullptr) SDL_DestroyTexture(w.texture);
  SDL_DestroyRenderer(w.renderer);
  SDL_DestroyWindow(w.window);
  w.texture = nullptr;
  w.renderer = nullptr;
  w.window = nullptr;
}

void SdlDisplay::Present(SdlWindow& w) {
  if (w.store->CopyIfChanged(w.frame)) {
    Upload(w);
    w.needsPresent = true;
  }
  if (!w.needsPresent || !w.shown || w.texture == nullptr) return;
  SDL_RenderCopy(w.renderer, w.texture, nullptr, nullptr);
  SDL_RenderPresent(w.renderer);
  w.needsPresent = false;
}

void SdlDisplay::Upload(SdlWindow& w) {
  if (w.frame.width <= 0 || w.frame.height <= 0) return;
  int width = 0, height = 0;
  if (w.texture != nullptr) SDL_QueryTexture(w.texture, nullptr, nullptr, &width, &height);
  if (width != w.frame.width || height != w.frame.height) {
    if (w.texture != nullptr) SDL_DestroyTexture(w.texture);
    // SDL_PIXELFORMAT_XRGB8888 is the word 0xXXRRGGBB: blue, green, red, x in memory.
    w.texture = SDL_CreateTexture(w.renderer, SDL_PIXELFORMAT_XRGB8888, SDL_TEXTUREACCESS_STREAMING,
                                  w.frame.width, w.frame.height);
    if (w.texture == nullptr) return;
    SDL_SetTextureScaleMode(w.texture, SDL_ScaleModeNearest);
  }
  SDL_UpdateTexture(w.texture, nullptr, w.frame.pixels.data(), 4 * w.frame.width);
}

}  // namespace

std::unique_ptr<Display> OpenSdlDisplay(std::string* error, bool* unreachable) {
  auto display = std::make_unique<SdlDisplay>();
  if (!display->Start(error, unreachable)) return nullptr;
  return display;
}

}  // namespace lumvex::kit
