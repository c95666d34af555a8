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

// Xlib calls this from inside an SDL call, on the display thread or on a thread that posts
// a request (SDL_PushEvent writes to the X server to wake the display thread), and requires
// it not to return. Ending the process at once is sound: the program keeps no files or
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
// another program, and the display thread ends it. Called on whichever thread made the
// request (SDL_PushEvent sends its wake-up to a window), so it only stores.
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

unsigned long DestroyedXWindow(const SDL_Event& event) {
  if (event.type != SDL_SYSWMEVENT || event.syswm.msg == nullptr ||
      event.syswm.msg->subsystem != SDL_SYSWM_X11) {
    return 0;
  }
  const XEvent& x = event.syswm.msg->msg.x11.event;
  return x.type == DestroyNotify ? x.xdestroywindow.window : 0;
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
