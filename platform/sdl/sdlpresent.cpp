// Pictures of the SDL display's windows: at most one a refresh in the default present
// mode, mailbox; fifo keeps a steady beat of one picture a refresh, and immediate shows
// each frame as soon as the picture before is out. A picture counts as shown once SDL's
// update of the surface has returned: on X11 the update ends with a round trip to the
// server (XSync), so the server has finished the put by then.
//
// A window of which nothing can be seen (unmapped, or fully obscured) gets no pictures:
// the modes that take frames while hidden (fifo, immediate) take each at their pace, and
// it ends hidden; mailbox takes none, so that the first picture once the window is seen
// again is the newest frame. Each mode's pace and the rest are its PresentPolicy's.
#include <SDL2/SDL.h>

#include <algorithm>

#include "sdldisplay.h"
#include "xlib.h"

namespace lumvex::kit::sdl {

Clock::time_point NextPicture(const SdlWindow& w, Clock::time_point start,
                              Clock::time_point shown) {
  switch (w.store->Policy().pace) {
    case PicturePace::AtOnce:
      return shown;
    case PicturePace::Beat:
      return NextBeat(w.nextPicture, w.interval, shown);
    case PicturePace::AfterRefresh:
      break;
  }
  return start + w.interval;
}

void SdlDisplay::Present(SdlWindow& w) {
  const Clock::time_point now = Clock::now();
  if (!w.Visible()) {
    PassHidden(w, now);
    return;
  }
  Drawing drawing = Drawing::Done;
  if (w.redraw || w.newContent) {
    // Only the newest content: whatever came between two pictures is never drawn.
    const bool changed = TakeContent(w, w.scene);
    if (changed || w.redraw) drawing = Draw(w);
  }
  if (drawing == Drawing::Done && SDL_UpdateWindowSurface(w.window) != 0) {
    drawing = Drawing::Failed;
  }
  if (drawing != Drawing::Done) {
    w.holdUntil = now + w.interval;
    if (drawing == Drawing::Failed) DrawingFailed(w);
    return;
  }
  const Clock::time_point shown = Clock::now();
  w.redraw = false;
  w.reshow = false;
  w.failures = 0;
  w.nextPicture = NextPicture(w, now, shown);
  ++w.pictures;
  w.store->PictureShown(w.scene.stamp, shown, fPictureClock);
}

// The frame due, in the modes that take frames while hidden, while nothing of the window
// can be seen: taken, so that its drawing thread goes on, and given up unput. The surface
// no longer holds the scene, which is drawn anew once the window is seen.
void SdlDisplay::PassHidden(SdlWindow& w, Clock::time_point now) {
  if (!w.store->Policy().takesWhileHidden || !w.newContent) return;
  if (TakeContent(w, w.scene)) {
    w.store->PictureDiscarded(w.scene.stamp, FrameFate::Hidden, fPictureClock);
    w.redraw = true;
  }
  w.nextPicture = NextPicture(w, now, now);
}

// A picture that failed is tried once more, drawn anew; a window that fails again cannot
// be drawn in (SDL has no pixel format for the server's colour depth, say), and waiting
// would only repeat the failure.
void SdlDisplay::DrawingFailed(SdlWindow& w) {
  const std::string error = SDL_GetError();
  w.redraw = true;
  if (++w.failures < kDrawAttempts) return;
  std::string why = "cannot draw in the window: " + error;
  if (const std::string cause = WhyNotDrawable(w.window); !cause.empty()) why += " (" + cause + ")";
  Lose(w, why);
}

// The newest content drawn into the window's surface, which SDL makes anew after a resize.
Drawing SdlDisplay::Draw(SdlWindow& w) {
  int width = 0, height = 0;
  SDL_GetWindowSize(w.window, &width, &height);
  // Sized from outside beyond the largest window: wait for the size asked for instead.
  if (width > kMaxExtent || height > kMaxExtent) return Drawing::Later;
  SDL_Surface* surface = SDL_GetWindowSurface(w.window);
  if (surface == nullptr || SDL_LockSurface(surface) != 0) return Drawing::Failed;
  const Uint32 format = surface->format->format;
  // The store's pixels are the words 0xXXRRGGBB: blue, green, red, x in memory. A surface
  // with alpha (a 32-bit visual's) gets them converted, which makes every pixel opaque.
  if (format == SDL_PIXELFORMAT_XRGB8888) {
    w.compositor.Draw(w.scene, Canvas{static_cast<uint32_t*>(surface->pixels), surface->w,
                                      surface->h, surface->pitch / 4});
  } else {
    w.converted.width = surface->w;
    w.converted.height = surface->h;
    w.converted.pixels.resize(static_cast<size_t>(surface->w) * static_cast<size_t>(surface->h));
    w.compositor.Draw(w.scene,
                      Canvas{w.converted.pixels.data(), surface->w, surface->h, surface->w});
    SDL_ConvertPixels(surface->w, surface->h, SDL_PIXELFORMAT_XRGB8888, w.converted.pixels.data(),
                      4 * surface->w, format, surface->pixels, surface->pitch);
  }
  SDL_UnlockSurface(surface);
  return Drawing::Done;
}

void SdlDisplay::UpdateInterval(SdlWindow& w) {
  SDL_DisplayMode mode{};
  const int index = SDL_GetWindowDisplayIndex(w.window);
  const bool known =
      index >= 0 && SDL_GetCurrentDisplayMode(index, &mode) == 0 && mode.refresh_rate > 0;
  w.interval = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
               (known ? mode.refresh_rate : kDefaultRefresh);
}

}  // namespace lumvex::kit::sdl
