// Xlib's default handlers print several lines and call exit() on whichever thread met the
// error, which runs the process's destructors and exit handlers while the window and
// render threads still run, and those handlers reach the dead connection again.
#include "xlib.h"

#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/shm.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kit/lost.h"

namespace lumvex::kit {
namespace {

// The windows that requests last found missing, newest first over the oldest: enough for
// every window a program of the kit has open at once.
std::array<std::atomic<unsigned long>, 16> gFailedWindows{};
std::atomic<unsigned> gNextFailed{0};

// SDL hands pictures to the X server in System V shared memory: it makes a segment,
// attaches it to the server, waits for the server's answer and only then marks the segment
// for removal. A server lost during that wait ends the process with the segment unmarked,
// and such a segment outlives the process until the machine restarts. So every segment
// this process made is marked here; one already marked is marked again, harmlessly, and
// the program makes no others.
void RemoveOwnSharedMemory() {
  shm_info info{};
  const int highest = shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds*>(&info));
  const pid_t self = getpid();
  for (int index = 0; index <= highest; ++index) {
    shmid_ds segment{};
    const int id = shmctl(index, SHM_STAT, &segment);
    if (id >= 0 && segment.shm_cpid == self) shmctl(id, IPC_RMID, nullptr);
  }
}

// Xlib calls this from inside an SDL call, on the display thread (the one thread that
// speaks to the X server), and requires it not to return. Ending the process at once is sound: the program keeps no files or
// state that could be left half written, nothing is buffered (the line goes out with one
// write), the kernel reclaims the process's memory, threads and descriptors, and the X
// server frees what a dead client held (all but a shared memory segment caught half
// handed over, which is removed here). An orderly shut-down is not possible: every
// window's end goes through the display thread, and it may be the thread stuck here inside
// SDL with a connection that can only fail again.
int ConnectionLost(Display* display) {
  // The first thread to meet the lost connection reports it; any other waits here for the
  // end rather than return into Xlib, which would call exit().
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) {
    for (;;) pause();
  }
  RemoveOwnSharedMemory();
  EndForLostDisplay({"lost the connection to the display server ", DisplayString(display)});
}

// A request that failed leaves the connection usable; SDL carries on without its result.
// One about a window the server no longer knows is noted: the window was destroyed by
// another program, and the display thread ends it. Called from inside Xlib, so it only
// stores.
int RequestFailed(Display*, XErrorEvent* error) {
  if (error->error_code == BadWindow || error->error_code == BadDrawable) {
    const unsigned slot = gNextFailed.fetch_add(1) % gFailedWindows.size();
    gFailedWindows[slot].store(error->resourceid);
  }
  return 0;
}

// The connection and the window behind an SDL window on X11.
bool XOf(SDL_Window* window, Display** display, Window* xwindow) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
  *display = info.info.x11.display;
  *xwindow = info.info.x11.window;
  return true;
}

}  // namespace

void HandleXlibErrors() {
  XSetIOErrorHandler(ConnectionLost);
  XSetErrorHandler(RequestFailed);
}

// Xlib's form: [host]:display[.screen].
bool DisplayNamesALaterScreen() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr) return false;
  const char* colon = std::strrchr(name, ':');
  const char* dot = colon != nullptr ? std::strchr(colon, '.') : nullptr;
  return dot != nullptr && std::strtol(dot + 1, nullptr, 10) > 0;
}

unsigned long XWindowOf(SDL_Window* window) {
  Display* display = nullptr;
  Window xwindow = 0;
  return XOf(window, &display, &xwindow) ? xwindow : 0;
}

// SDL gives its windows "user specified position" hints with the default north-west
// gravity, by which a reparenting manager puts its frame's corner there, and with it the
// content area lower and further right by the frame's borders. SDL keeps the gravity when
// it rewrites the hints later (minimum and maximum sizes).
void PlaceContentNotFrame(SDL_Window* window) {
  Display* display = nullptr;
  Window xwindow = 0;
  if (!XOf(window, &display, &xwindow)) return;
  XSizeHints* hints = XAllocSizeHints();
  if (hints == nullptr) return;
  long supplied = 0;
  if (XGetWMNormalHints(display, xwindow, hints, &supplied) == 0) hints->flags = 0;
  hints->flags |= PWinGravity;
  hints->win_gravity = StaticGravity;
  XSetWMNormalHints(display, xwindow, hints);
  XFree(hints);
}

int XConnectionOf(SDL_Window* window) {
  Display* display = nullptr;
  Window xwindow = 0;
  return XOf(window, &display, &xwindow) ? ConnectionNumber(display) : -1;
}

bool XEventsWaiting(SDL_Window* window) {
  Display* display = nullptr;
  Window xwindow = 0;
  return XOf(window, &display, &xwindow) && XPending(display) > 0;
}

void RequestMap(SDL_Window* window) {
  Display* display = nullptr;
  Window xwindow = 0;
  if (!XOf(window, &display, &xwindow)) return;
  XMapRaised(display, xwindow);
  XFlush(display);
}

bool ManagerHasTaken(SDL_Window* window) {
  Display* display = nullptr;
  Window xwindow = 0;
  if (!XOf(window, &display, &xwindow)) return false;
  const Atom state = XInternAtom(display, "WM_STATE", True);
  if (state == 0) return false;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool read = XGetWindowProperty(display, xwindow, state, 0, 2, False, AnyPropertyType,
                                       &type, &format, &count, &after, &data) == Success;
  if (data != nullptr) XFree(data);
  return read && type != 0;
}

unsigned long DestroyedXWindow(const SDL_Event& event) {
  if (event.type != SDL_SYSWMEVENT || event.syswm.msg == nullptr ||
      event.syswm.msg->subsystem != SDL_SYSWM_X11) {
    return 0;
  }
  const XEvent& x = event.syswm.msg->msg.x11.event;
  return x.type == DestroyNotify ? x.xdestroywindow.window : 0;
}

unsigned long TakenInXWindow(const SDL_Event& event) {
  if (event.type != SDL_SYSWMEVENT || event.syswm.msg == nullptr ||
      event.syswm.msg->subsystem != SDL_SYSWM_X11) {
    return 0;
  }
  const XPropertyEvent& x = event.syswm.msg->msg.x11.event.xproperty;
  if (x.type != PropertyNotify || x.state != PropertyNewValue) return 0;
  return x.atom == XInternAtom(x.display, "WM_STATE", True) ? x.window : 0;
}

// How a client asks window managers (EWMH) to change its own state:
// a client message to the root, which only a manager (redirecting the root's substructure)
// receives.
void RequestFullScreen(SDL_Window* window) {
  Display* display = nullptr;
  Window xwindow = 0;
  if (!XOf(window, &display, &xwindow)) return;
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, xwindow, &attributes) == 0) return;
  constexpr long kAdd = 1, kFromAnApplication = 1;
  XEvent message{};
  message.xclient.type = ClientMessage;
  message.xclient.window = xwindow;
  message.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
  message.xclient.format = 32;
  message.xclient.data.l[0] = kAdd;
  message.xclient.data.l[1] =
      static_cast<long>(XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False));
  message.xclient.data.l[3] = kFromAnApplication;
  XSendEvent(display, attributes.root, False, SubstructureNotifyMask | SubstructureRedirectMask,
             &message);
  XFlush(display);
}

// SDL_DestroyWindow first hides a window that SDL takes for shown: it withdraws it and
// waits (XIfEvent) for its UnmapNotify. Under a reparenting manager (openbox) SDL still
// takes a window destroyed from outside for shown, and whether it waits then depends on
// attributes the server can no longer give; the unmap never comes. The event put in
// Xlib's queue here ends that wait at once. If SDL does not wait, it reads the event later
// as one about a window it no longer knows, and ignores it.
void EndWaitForUnmap(SDL_Window* window) {
  Display* display = nullptr;
  Window xwindow = 0;
  if (!XOf(window, &display, &xwindow)) return;
  XEvent unmap{};
  unmap.xunmap.type = UnmapNotify;
  unmap.xunmap.display = display;
  unmap.xunmap.event = xwindow;
  unmap.xunmap.window = xwindow;
  XPutBackEvent(display, &unmap);
}

// SDL 2.26 knows pixel formats of 8, 15, 16, 24 and 32 bits, not the 30 of a 10-bit
// screen. Such servers offer 8-bit channels too: a visual of depth 24, or the 32-bit one
// (with alpha) that compositing managers use. SDL gives no access to its connection before
// it has a window, so the visuals are read from a connection of this function's own.
std::string DrawableVisual() {
  SDL_DisplayMode mode{};
  if (SDL_GetDesktopDisplayMode(0, &mode) != 0 || mode.format != SDL_PIXELFORMAT_UNKNOWN) return "";
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return "";
  XVisualInfo wanted{};
  wanted.screen = DefaultScreen(display);
  wanted.c_class = TrueColor;
  int count = 0;
  XVisualInfo* visuals =
      XGetVisualInfo(display, VisualScreenMask | VisualClassMask, &wanted, &count);
  unsigned long found = 0;
  int foundDepth = 0;
  for (int i = 0; i < count; ++i) {
    const XVisualInfo& v = visuals[i];
    const bool eightBit = v.red_mask == 0xff0000 && v.green_mask == 0xff00 && v.blue_mask == 0xff;
    const bool better = foundDepth == 0 || (v.depth == 24 && foundDepth != 24);
    if (eightBit && (v.depth == 24 || v.depth == 32) && better) {
      found = v.visualid;
      foundDepth = v.depth;
    }
  }
  if (visuals != nullptr) XFree(visuals);
  XCloseDisplay(display);
  if (found == 0) return "";
  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", found);
  return id;
}

bool WindowFailed(unsigned long xwindow) {
  if (xwindow == 0) return false;
  for (const auto& failed : gFailedWindows) {
    if (failed.load() == xwindow) return true;
  }
  return false;
}

std::string WhyNotDrawable(SDL_Window* window) {
  Display* display = nullptr;
  Window xwindow = 0;
  XWindowAttributes attributes;
  if (!XOf(window, &display, &xwindow) ||
      XGetWindowAttributes(display, xwindow, &attributes) == 0) {
    return "";
  }
  return "the X server's colour depth is " + std::to_string(attributes.depth) + " bits";
}

}  // namespace lumvex::kit
