// The SDL display thread's wake-up where SDL shows its windows on X11. SDL's own wake-up
// from another thread (SDL_PushEvent() while the display thread waits in
// SDL_WaitEventTimeout()) is a client message that the pushing thread sends to one of
// SDL's windows through the X server and that comes back as an event: a trip through the
// server, and over a forwarded connection through the network, for each of them. Here
// the kit's threads write an eventfd instead, and the display thread waits in poll() on
// it and on the X connection's descriptor at once: only the display thread speaks to the
// X server.
#pragma once

namespace lumvex::kit::sdl {

class WakeUp {
 public:
  // Makes the eventfd; without one Usable() is false and the display uses SDL's wake-up.
  WakeUp();
  ~WakeUp();
  WakeUp(const WakeUp&) = delete;
  WakeUp& operator=(const WakeUp&) = delete;

  bool Usable() const { return fFd >= 0; }
  // Any thread, also while the display thread is starting: wakes the display thread's
  // next or current Wait().
  void Post();
  // The display thread, after it has found no event waiting in Xlib's or SDL's queue:
  // sleeps until Post(), data from the X server on `xfd` (none when -1), or `timeoutMs`
  // (never when -1), and takes the posted wake-ups.
  void Wait(int xfd, int timeoutMs);

 private:
  int fFd = -1;
};

}  // namespace lumvex::kit::sdl
